#pragma once
// The launcher's text tables: numbered slots of fixed size, filled from text
// files inside the game archive. One entry per line: a decimal slot number, a
// tab, and the text up to the next tab, carriage return or line feed. Lines
// that begin with "//" are comments; lines come in any order and a later
// line for a number replaces the earlier text.
//
// The files are outside input, so a line can never write outside the table:
// a number outside the table or a line without a number is ignored, a text
// longer than its slot is cut to fit, and a number with no text after it
// leaves its slot empty. Reading stops where the archive's line reader stops
// (see ArchiveEntry::ReadLine): at an empty line, a line of more than 510
// characters, or a last line without a line feed.

#include <cstddef>

class ResourceArchive;

namespace quiv {

constexpr int kLanguageSecond = 1;  // the settings value that selects the "_eng" texts

// Entry names inside the archive, by the language setting.
const char* MessageTableEntry(int language);
const char* OptionTextEntry(int language);

// Clears the table, then opens the archive at archivePath with `archive`,
// reads `entryName` from its root and closes the archive again. False (the
// table empty) when the archive or the entry cannot be opened.
bool LoadTextTable(ResourceArchive& archive, const char* archivePath, const char* entryName, char* table,
                   std::size_t slotCount, std::size_t slotSize);

template <std::size_t Slots, std::size_t SlotSize>
bool LoadTextTable(ResourceArchive& archive, const char* archivePath, const char* entryName,
                   char (&table)[Slots][SlotSize]) {
    return LoadTextTable(archive, archivePath, entryName, &table[0][0], Slots, SlotSize);
}

// Applies one line of a table file to the table.
void ApplyTextTableLine(const char* line, char* table, std::size_t slotCount, std::size_t slotSize);

}  // namespace quiv
