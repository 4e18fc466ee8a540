#pragma once
// The layout of the settings file "VeltoBrask.ini": every key lives in
// section "QUIV". A new file receives the thirteen keys below in this order;
// the options dialog adds its own keys later.

#include <cstddef>

namespace quiv {

constexpr char kSettingsFileName[] = "VeltoBrask.ini";
constexpr char kSettingsSection[] = "QUIV";

struct SettingsKey {
    const char* key;
    const char* value;  // null: one of the two server values given at build time
};

// Creation order and values; LIP (index 9) and WEB (index 11) take the build's values.
constexpr SettingsKey kNewSettingsKeys[] = {
    {"version", "345"}, {"shadow", "1"}, {"lod", "5"},      {"screen", "2"}, {"grs", "5"},
    {"sound1", "1"},    {"sound2", "1"}, {"effect", "1"},   {"outline", "0"}, {"LIP", nullptr},
    {"LPORT", "3105"},  {"WEB", nullptr}, {"sysmouse", "1"},
};
constexpr std::size_t kNewSettingsKeyCount = sizeof kNewSettingsKeys / sizeof kNewSettingsKeys[0];
constexpr std::size_t kLipKeyIndex = 9;
constexpr std::size_t kWebKeyIndex = 11;

enum class MigrationResult {
    Missing,   // no file to migrate: the caller creates a new one
    Migrated,  // rewritten in the current layout
    Failed,    // could not be rewritten; the old file is unchanged
};

// Rewrites a settings file of the header-less layout (the thirteen key lines
// in creation order, without a section line) in place: "[QUIV]", lines 1 to 9
// as they are, "LIP=" with lip, line 11, "WEB=" with web, line 13; missing
// lines write nothing, lines after the thirteenth are dropped. Lines are taken
// whole, however long, and every kept line ends with a line feed.
//
// The new content goes to a file beside the old one, is flushed to disk, and
// then replaces the old file in one step, so a failure at any point leaves
// either the old file or the new one, never a part.
MigrationResult MigrateHeaderlessSettings(const char* path, const char* lip, const char* web);

}  // namespace quiv
