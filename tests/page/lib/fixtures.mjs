// Realistic service answers for the fake bridge: a few servers, a signed-in profile, a found game.

export const SERVERS = [
  {
    id: "great-hall", name: "The Great Hall", address: "hall.orvex.gg:7777", region: "EU West",
    tags: ["Featured", "Roleplay"], max_players: 64, players_online: 41, ping_ms: 23, featured: true,
  },
  {
    id: "hogsmeade", name: "Hogsmeade Nights", address: "203.0.113.7:7777", region: "US East",
    tags: ["PvE", "Events"], max_players: 32, players_online: 27, ping_ms: 64, featured: false,
  },
  {
    id: "forest", name: "Forbidden Forest", address: "forest.example.net:7777", region: "Asia Pacific",
    tags: ["Hardcore"], max_players: 40, players_online: 12, ping_ms: 148, featured: false,
  },
  {
    id: "duel", name: "Duelling Club", address: "duel.example.org:7780", region: "",
    tags: null, max_players: 16, players_online: 0, ping_ms: 0, featured: false,
  },
];

export const PROFILE = {
  display_name: "Elowen Thorne",
  discord_handle: "@elowen",
  avatar_seed: "@elowen",
  signed_in_at: "2026-03-14T18:20:00Z",
};

export const GAME_ROOT = "/home/player/.steam/steam/steamapps/common/Hogwarts Legacy";

export const STATUS_READY = {
  game_root: GAME_ROOT, game_found: true, game_running: false, channel: "release", version: "0.1.0", busy: false,
};

export const SETTINGS = {
  channel: "release", install_path: "", cache_bytes: 734003200, launcher_version: "0.1.0", game_root: GAME_ROOT,
};

export const UPDATE = {
  Available: true, Mandatory: false, Version: "0.2.0",
  URL: "https://cdn.orvex.gg/launcher/release/orvex-launcher-0.2.0.exe",
  SHA256: "9f2c1e0d8b7a6f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0f9e8d7c", Size: 18874368,
  Notes: "Faster staging of client files.\nServer browser remembers your last fireplace.\nFixes a crash when Steam was closed.",
};

export const ok = (value) => ({ value });
export const fail = (error) => ({ error });
export const hold = { hold: true };

// A launcher that starts normally: profile, servers, a found game.
export function baseline(overrides = {}) {
  return {
    ...overrides,
    answers: {
      GetProfile: ok(PROFILE),
      GetLastServer: ok(""),
      GetLastPlayer: ok("Elowen Thorne"),
      ListServers: ok(SERVERS),
      GetStatus: ok(STATUS_READY),
      GetSettings: ok(SETTINGS),
      ...(overrides.answers || {}),
    },
  };
}
