#include "shell/bridge.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/log.h"
#include "shell/pagefiles.h"

namespace orvex {

// bridge.js, embedded by the build (cmake/EmbedFiles.cmake).
std::span<const PageFile> bridgeScriptFiles();

namespace bridge {

namespace {

std::string deliveryScript(std::string_view function, std::string_view arguments) {
    // A script the engine cannot read as UTF-8 is not run at all, and the page would wait for that
    // answer for ever; an error message may well carry a file name that is not UTF-8.
    return withValidUtf8(fmt::format("window.__orvexBridge&&window.__orvexBridge.{}({})", function, arguments));
}

// "scheme://authority…" split into its scheme and authority; false when `url` has no authority.
bool splitOrigin(std::string_view url, std::string_view& scheme, std::string_view& authority) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    scheme = url.substr(0, colon);
    const std::string_view rest = url.substr(colon + 3);
    authority = rest.substr(0, rest.find_first_of("/?#"));
    return true;
}

// Whether the arrays and objects of a JSON text nest deeper than `limit`, counted without building
// anything, so a text of any depth costs no stack. Brackets inside strings do not count; a text
// that is not JSON is left to the parser.
bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

Result<PageMessage> parsePageMessage(std::string_view text) {
    if (nestsDeeperThan(text, kMaxMessageDepth)) return failf("nested deeper than {} levels", kMaxMessageDepth);
    auto parsed = json::parse(text);
    if (!parsed) return wrapf("not JSON", parsed.error());
    const json::Value& m = *parsed;
    if (!m.is_object()) return fail("not an object");
    const auto kind = m.find("kind");
    if (kind == m.end() || !kind->is_string()) return fail("no kind");
    const std::string& k = kind->get_ref<const std::string&>();
    if (k == "minimise") return WindowRequest::Minimise;
    if (k == "quit") return WindowRequest::Quit;
    if (k == "drag") return WindowRequest::StartDrag;
    if (k == "ready") return PageReady{};
    if (k != "call") return failf("unknown kind {}", json::quote(k));

    Call call;
    const auto id = m.find("id");
    if (id == m.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return fail("a call needs an id");
    call.id = id->get<std::string>();
    const auto op = m.find("op");
    if (op == m.end() || !op->is_string()) return fail("a call needs an operation name");
    call.op = op->get<std::string>();
    const auto args = m.find("args");
    if (args == m.end() || !args->is_array()) return fail("a call's arguments must be a list");
    call.args = *args;
    return call;
}

std::string resultScript(std::string_view id, const json::Value& value) {
    return deliveryScript("resolve", json::quote(id) + "," + json::write(value, 0));
}

std::string failureScript(std::string_view id, std::string_view message) {
    return deliveryScript("reject", json::quote(id) + "," + json::quote(message));
}

std::string eventScript(std::string_view name, const json::Value& args) {
    return deliveryScript("emit", json::quote(name) + "," + json::write(args, 0));
}

std::string pageScript(std::string_view transport, std::span<const std::string_view> operations) {
    const std::span<const PageFile> files = bridgeScriptFiles();
    const std::span<const unsigned char> bytes = files.front().bytes;
    json::Value names = json::Value::array();
    for (std::string_view op : operations) names.push_back(op);
    std::string script(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    script += fmt::format("\n({}, {});\n//# sourceURL=orvex-bridge.js\n", transport, json::write(names, 0));
    return script;
}

bool isInsideOrigin(std::string_view url, std::string_view origin) {
    std::string_view urlScheme, urlAuthority, originScheme, originAuthority;
    if (!splitOrigin(url, urlScheme, urlAuthority) || !splitOrigin(origin, originScheme, originAuthority)) return false;
    return equalsIgnoringAsciiCase(urlScheme, originScheme) && equalsIgnoringAsciiCase(urlAuthority, originAuthority);
}

bool isSameDocument(std::string_view from, std::string_view to) {
    const std::size_t hash = to.find('#');
    return hash != std::string_view::npos && !from.empty() && from.substr(0, from.find('#')) == to.substr(0, hash);
}

std::string_view contentSecurityPolicy() {
    return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
           "object-src 'none'; base-uri 'none'; form-action 'none'";
}

// ---- delivery queue -------------------------------------------------------------------------

DeliveryQueue::DeliveryQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void DeliveryQueue::push(std::string script) {
    std::lock_guard lock(m_);
    if (closed_) return;
    items_.push_back(std::move(script));
    wakeIfDue();
}

// Under the lock, so no wake can follow close(); a wake only schedules the drain.
void DeliveryQueue::wakeIfDue() {
    if (ready_ && !waking_ && !items_.empty()) {
        waking_ = true;
        wake_();
    }
}

void DeliveryQueue::drain(const std::function<void(const std::string&)>& deliver) {
    std::deque<std::string> batch;
    {
        std::lock_guard lock(m_);
        waking_ = false;
        if (!ready_) return;
        batch.swap(items_);
    }
    for (const std::string& script : batch) deliver(script);
}

void DeliveryQueue::pageReady() {
    std::lock_guard lock(m_);
    if (closed_) return;
    ready_ = true;
    wakeIfDue();
}

void DeliveryQueue::pageLeft() {
    std::lock_guard lock(m_);
    ready_ = false;
}

void DeliveryQueue::putBack(std::deque<std::string> items) {
    std::lock_guard lock(m_);
    if (closed_ || items.empty()) return;
    items_.insert(items_.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    wakeIfDue();
}

void DeliveryQueue::close() {
    std::lock_guard lock(m_);
    closed_ = true;
    ready_ = false;
    items_.clear();
}

// ---- bridge ---------------------------------------------------------------------------------

Bridge::Bridge(CallFunction call, std::function<void()> wake) : call_(std::move(call)), queue_(std::move(wake)) {}

std::optional<WindowRequest> Bridge::receive(std::string_view text) {
    auto message = parsePageMessage(text);
    if (!message) {
        logf("bridge: ignored a page message: {}", message.error());
        return std::nullopt;
    }
    if (auto* request = std::get_if<WindowRequest>(&*message)) return *request;
    if (std::holds_alternative<PageReady>(*message)) {
        queue_.pageReady();
        return std::nullopt;
    }
    {
        std::lock_guard lock(m_);
        ++running_;
        waiting_.push_back(std::move(std::get<Call>(*message)));
    }
    admitNext();
    return std::nullopt;
}

// Starts the oldest waiting call unless a started one has yet to make its effect.
void Bridge::admitNext() {
    for (;;) {
        std::string id;
        std::thread thread;
        {
            std::lock_guard lock(m_);
            if (admitting_ || waiting_.empty()) return;
            admitting_ = true;
            Call call = std::move(waiting_.front());
            waiting_.pop_front();
            id = call.id;
            try {
                thread = std::thread([self = shared_from_this(), call = std::move(call)]() mutable {
                    self->run(std::move(call));
                });
            } catch (const std::system_error& e) {
                admitting_ = false;
                queue_.push(failureScript(id, fmt::format("could not start the call: {}", e.what())));
                if (--running_ == 0) idle_.notify_all();
                continue;
            }
        }
        thread.detach();
        return;
    }
}

void Bridge::run(Call call) {
    bool admitted = false;
    const std::function<void()> letNextIn = [&] {
        if (std::exchange(admitted, true)) return;
        {
            std::lock_guard lock(m_);
            admitting_ = false;
        }
        admitNext();
    };
    const CallResult result = call_(call.op, call.args, letNextIn);
    queue_.push(result ? resultScript(call.id, *result) : failureScript(call.id, result.error()));
    letNextIn();
    ended();
}

void Bridge::ended() {
    std::lock_guard lock(m_);
    if (--running_ == 0) idle_.notify_all();
}

void Bridge::emit(std::string_view name, const json::Value& args) { queue_.push(eventScript(name, args)); }

void Bridge::waitForCalls() {
    std::unique_lock lock(m_);
    idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace bridge

// ---- page files -----------------------------------------------------------------------------

const PageFile* findPageFile(std::span<const PageFile> files, std::string_view urlPath) {
    urlPath = urlPath.substr(0, urlPath.find_first_of("?#"));
    if (urlPath.starts_with('/')) urlPath.remove_prefix(1);
    std::optional<std::string> decoded = percentDecode(urlPath);
    if (!decoded) return nullptr;
    std::string path = std::move(*decoded);
    if (path.empty()) path = "index.html";
    for (const PageFile& f : files)
        if (f.path == path) return &f;
    return nullptr;
}

}  // namespace orvex
