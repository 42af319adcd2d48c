// The signature check of the content service's documents, against documents and signature files
// that openssl made at build time (scripts/make-test-signatures.sh): the same files on Linux and,
// through CNG, under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "content/signed.h"
#include "platform/sys.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::TempDir;

const fs::path fixtures = orvex::testing::buildPath(ORVEX_TEST_SIGNATURES_DIR);

std::string readFixture(const fs::path& relative) {
    auto text = sys::readFile(fixtures / relative);
    if (!text) throw std::runtime_error("fixture " + relative.string() + ": " + text.error().message());
    return *text;
}

std::vector<std::string> keys(std::string_view pemName) {
    auto read = readPublicKeys(readFixture(fs::path("keys") / pemName));
    if (!read) throw std::runtime_error(read.error().message());
    return *read;
}

constexpr const char* kURL = "https://cdn.test/client/release/manifest.json";
const DocumentKind kRelease{"client-manifest", "release"};

class SignedTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path seqFile = dir.path() / "state" / "document-seq.json";

    SignatureCheck pinned(std::string_view pem) { return {.keys = keys(pem), .seqFile = seqFile}; }

    Result<void> check(const std::string& sigName, const SignatureCheck& c, const DocumentKind& kind = kRelease,
                       std::optional<std::string> document = std::nullopt) {
        const std::string doc = document ? *document : readFixture("docs/client.json");
        return checkSignedDocument(kURL, kind, doc, readFixture("docs/" + sigName), c);
    }
};

std::string reasonOf(const Result<void>& r) {
    if (r) return "accepted";
    const std::string prefix = std::string("signature check failed for ") + kURL + ": ";
    const std::string& m = r.error().message();
    return m.starts_with(prefix) ? m.substr(prefix.size()) : "unexpected message: " + m;
}

// Each signature file checked once, on its own, by a build that pins key a.
TEST_F(SignedTest, EachFailureHasItsReason) {
    struct Case {
        const char* sig;
        const char* reason;
    } cases[] = {
        {"good.sig", "accepted"},
        {"good-by-both.sig", "accepted"},  // an unpinned key's signature beside a pinned one's
        {"expires-later.sig", "accepted"},
        {"stranger.sig", "no valid signature by a pinned key"},
        {"good-by-b.sig", "no valid signature by a pinned key"},
        {"tampered-payload.sig", "no valid signature by a pinned key"},
        {"garbage.sig", "no valid signature by a pinned key"},
        {"no-signatures.sig", "no signature"},
        {"other-channel.sig", "made for another document"},
        {"other-type.sig", "made for another document"},
        {"seq-zero.sig", "made for another document"},
        {"expired.sig", "expired"},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        fs::remove(seqFile, ignored);
        EXPECT_EQ(reasonOf(check(c.sig, pinned("a.pem"))), c.reason) << c.sig;
    }
}

TEST_F(SignedTest, NoSignatureFileAtAll) {
    const auto r = checkSignedDocument(kURL, kRelease, readFixture("docs/client.json"), std::nullopt, pinned("a.pem"));
    EXPECT_EQ(reasonOf(r), "no signature");
}

TEST_F(SignedTest, ATamperedDocumentDoesNotMatchItsSignature) {
    std::string doc = readFixture("docs/client.json");
    doc.insert(doc.size() - 2, " ");  // the same JSON to a parser, other bytes
    EXPECT_EQ(reasonOf(check("good.sig", pinned("a.pem"), kRelease, doc)), "document does not match its signature");
    // Nothing was recorded for a refused document: the real one still passes at seq 5.
    EXPECT_FALSE(fs::exists(seqFile));
    EXPECT_EQ(reasonOf(check("good.sig", pinned("a.pem"))), "accepted");
}

TEST_F(SignedTest, TheSequenceOnlyGrowsAndIsKeptOnDisk) {
    EXPECT_EQ(reasonOf(check("good.sig", pinned("a.pem"))), "accepted");         // seq 5
    EXPECT_EQ(reasonOf(check("good.sig", pinned("a.pem"))), "accepted");         // the same again
    EXPECT_EQ(reasonOf(check("older.sig", pinned("a.pem"))), "older than one already seen");
    EXPECT_EQ(reasonOf(check("newer.sig", pinned("a.pem"))), "accepted");        // seq 6
    EXPECT_EQ(reasonOf(check("good.sig", pinned("a.pem"))), "older than one already seen");
    // Another channel has a sequence of its own.
    EXPECT_EQ(reasonOf(check("other-channel.sig", pinned("a.pem"), {"client-manifest", "beta"})), "accepted");
    const std::string record = *sys::readFile(seqFile);
    EXPECT_THAT(record, ::testing::HasSubstr(R"("channel": "release")"));
    EXPECT_THAT(record, ::testing::HasSubstr(R"("seq": 6)"));
    EXPECT_THAT(record, ::testing::HasSubstr(R"("channel": "beta")"));
}

TEST_F(SignedTest, ADamagedRecordIsSetAsideAndStartsAfresh) {
    ASSERT_TRUE(sys::createDirs(seqFile.parent_path(), 0700));
    ASSERT_TRUE(sys::writeFileReplacing(seqFile, "{\"seen\": [{\"type\": ", 0600));
    EXPECT_EQ(reasonOf(check("good.sig", pinned("a.pem"))), "accepted");
    fs::path aside = seqFile;
    aside += ".broken";
    EXPECT_EQ(*sys::readFile(aside), "{\"seen\": [{\"type\": ");
    EXPECT_EQ(reasonOf(check("older.sig", pinned("a.pem"))), "older than one already seen");
}

TEST_F(SignedTest, ExpiryIsComparedWithTheClock) {
    SignatureCheck c = pinned("a.pem");
    // The signature lapses at 2200-01-01T00:00:00+02:00.
    c.now = *parseRfc3339("2200-01-01T00:00:00+03:00");  // an hour before
    EXPECT_EQ(reasonOf(check("expires-later.sig", c)), "accepted");
    c.now = *parseRfc3339("2199-12-31T22:00:00Z");  // its very moment
    EXPECT_EQ(reasonOf(check("expires-later.sig", c)), "expired");
}

// A key is replaced by a release signed with the old key that pins the new one. While players
// move over, the publisher signs with both; a build that pins only the new key then refuses what
// the old one alone signed.
TEST_F(SignedTest, RotationFromKeyAToKeyB) {
    EXPECT_EQ(reasonOf(check("good-by-both.sig", pinned("a.pem"))), "accepted");    // the old build
    std::error_code ignored;
    fs::remove(seqFile, ignored);
    EXPECT_EQ(reasonOf(check("good-by-both.sig", pinned("b.pem"))), "accepted");    // the new build
    fs::remove(seqFile, ignored);
    EXPECT_EQ(reasonOf(check("good-by-b.sig", pinned("b.pem"))), "accepted");
    fs::remove(seqFile, ignored);
    EXPECT_EQ(reasonOf(check("good.sig", pinned("b.pem"))), "no valid signature by a pinned key");
    // A current key and an offline backup pinned together: either one's signature is enough.
    fs::remove(seqFile, ignored);
    EXPECT_EQ(reasonOf(check("good.sig", pinned("ab.pem"))), "accepted");
    EXPECT_EQ(reasonOf(check("good-by-b.sig", pinned("ab.pem"))), "accepted");
}

TEST(SignedFormatTest, Base64RoundTripsAndRefusesWhatIsNot) {
    for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                              std::string("\0\xff\x10\x80", 4)}) {
        EXPECT_EQ(base64Decode(base64Encode(bytes)).value_or("?"), bytes);
    }
    EXPECT_EQ(base64Encode("abcd"), "YWJjZA==");
    EXPECT_EQ(base64Decode("YWJj\r\nZA==").value_or("?"), "abcd");
    for (const char* bad : {"YWJjZA=", "YWJjZA", "YW=jZA==", "YWJjZ===", "YWJj*A==", "YWJjZB=="})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(SignedFormatTest, Rfc3339Times) {
    using namespace std::chrono;
    const auto epoch = [](std::string_view s) { return duration_cast<seconds>(parseRfc3339(s)->time_since_epoch()).count(); };
    EXPECT_EQ(epoch("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(epoch("2026-12-15T10:04:05+01:00"), epoch("2026-12-15T09:04:05Z"));
    EXPECT_EQ(epoch("2026-12-15t09:04:05.999z"), epoch("2026-12-15T09:04:05Z"));
    EXPECT_EQ(epoch("2026-12-15T09:04:05-00:30"), epoch("2026-12-15T09:34:05Z"));
    EXPECT_EQ(epoch("9999-12-31T23:59:60Z"), 253402300799);  // past the system clock's range
    for (const char* bad : {"2026-12-15", "2026-12-15T09:04:05", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
                            "2026-12-15T09:04:05+0100", "2026-12-15T09:04:05Z junk", "2026-12-15T09:04:05."})
        EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

TEST(SignedFormatTest, PublicKeysFromPem) {
    EXPECT_THAT(keys("ab.pem"), ::testing::SizeIs(2));
    EXPECT_THAT(*readPublicKeys("no blocks here"), ::testing::IsEmpty());
    EXPECT_FALSE(readPublicKeys("-----BEGIN PUBLIC KEY-----\nnot base64!\n-----END PUBLIC KEY-----\n"));
    EXPECT_FALSE(readPublicKeys("-----BEGIN PUBLIC KEY-----\nAAAA\n"));
}

TEST(SignedFormatTest, PayloadIsWrittenCompactAndReadOnlyWhole) {
    const std::string digest(64, 'a');
    const SignedPayload full{"client-manifest", "release", 7, digest, "2027-01-01T00:00:00Z"};
    EXPECT_EQ(encodeSignedPayload(full), R"({"type":"client-manifest","channel":"release","seq":7,"sha256":")" + digest +
                                             R"(","expires":"2027-01-01T00:00:00Z"})");
    SignedPayload noExpiry = full;
    noExpiry.expires.clear();
    EXPECT_EQ(encodeSignedPayload(noExpiry).find("expires"), std::string::npos) << "no expiry, no key";
    for (const SignedPayload& p : {full, noExpiry}) {
        const auto back = decodeSignedPayload(encodeSignedPayload(p));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(std::tie(back->type, back->channel, back->seq, back->sha256, back->expires),
                  std::tie(p.type, p.channel, p.seq, p.sha256, p.expires));
    }
    const std::string d = "\"" + digest + "\"";
    EXPECT_TRUE(decodeSignedPayload(R"({"type":"t","channel":"","seq":1,"sha256":)" + d + R"(,"expires":null})"));
    for (const std::string& bad : std::vector<std::string>{
             R"({"channel":"","seq":1,"sha256":)" + d + "}",                  // no type
             R"({"Type":"t","channel":"","seq":1,"sha256":)" + d + "}",       // keys are spelled exactly
             R"({"type":"t","channel":null,"seq":1,"sha256":)" + d + "}",     // null is no channel
             R"({"type":"t","channel":"","seq":0,"sha256":)" + d + "}",       // N starts at 1
             R"({"type":"t","channel":"","seq":"1","sha256":)" + d + "}",     // N is a number
             R"({"type":"t","channel":"","seq":1,"sha256":"abc"})",           // not a SHA-256
             R"(["type"])",
         })
        EXPECT_FALSE(decodeSignedPayload(bad)) << bad;
}

}  // namespace
}  // namespace orvex
