/*
 * Fills a caller's flat block of fixed-size text slots from one text entry of a resource archive.
 * LoadTextTable clears the block, then hands each line read to ApplyTextTableLine, which cuts off
 * two pieces, the slot number and the text, checks the number and copies the text into its slot.
 * Rejected lines change nothing, so one bad line does not stop the load.
 */
#include "core/TextTables.h"

#include <cstring>
#include <string>

#include "archive/ResourceArchive.h"
#include "core/Decimal.h"

namespace quiv {

namespace {

constexpr int kLineLimit = 511;

bool IsDelimiter(char c) { return c == '\t' || c == '\r' || c == '\n'; }

// The next run of non-delimiters after any delimiters, as strtok finds it.
bool NextPiece(const char*& p, const char*& start, std::size_t& length) {
    while (*p != '\0' && IsDelimiter(*p)) ++p;
    if (*p == '\0') return false;
    start = p;
    while (*p != '\0' && !IsDelimiter(*p)) ++p;
    length = static_cast<std::size_t>(p - start);
    return true;
}

// A number as atoi reads it: blanks, a sign, then at least one digit.
bool HoldsNumber(const char* piece, std::size_t length) {
    std::size_t i = 0;
    while (i < length && (piece[i] == ' ' || piece[i] == '\v' || piece[i] == '\f')) ++i;
    if (i < length && (piece[i] == '+' || piece[i] == '-')) ++i;
    // Only the first digit is checked: "12x" passes, while "+-3" fails because just one sign is
    // skipped.
    return i < length && piece[i] >= '0' && piece[i] <= '9';
}

}  // namespace

const char* MessageTableEntry(int language) {
    return language == kLanguageSecond ? "UpdaterMsg_eng.dat" : "UpdaterMsg.dat";
}

const char* OptionTextEntry(int language) {
    return language == kLanguageSecond ? "UpdaterOptionText_eng.dat" : "UpdaterOptionText.dat";
}

void ApplyTextTableLine(const char* line, char* table, std::size_t slotCount, std::size_t slotSize) {
    if (line == nullptr || table == nullptr || slotSize == 0) return;
    if (line[0] == '/' && line[1] == '/') return;
    const char* p = line;
    const char* number = nullptr;
    std::size_t numberLength = 0;
    if (!NextPiece(p, number, numberLength) || !HoldsNumber(number, numberLength)) return;
    const std::int32_t slot = ParseDecimal(std::string(number, numberLength).c_str());
    if (slot < 0 || static_cast<std::size_t>(slot) >= slotCount) return;

    const char* text = nullptr;
    std::size_t textLength = 0;
    // A run of tabs counts as one delimiter, so "7\t\tHello\tnote" puts "Hello" in slot 7 and
    // drops "note".
    if (!NextPiece(p, text, textLength)) textLength = 0;
    // One byte stays free for the terminator. With slots of 64 bytes, slot 3 starts at byte 192
    // and takes at most 63 characters.
    if (textLength > slotSize - 1) textLength = slotSize - 1;
    char* target = table + static_cast<std::size_t>(slot) * slotSize;
    // The copy below brings no terminator; clearing the whole slot supplies it and removes the
    // tail of a longer earlier text.
    std::memset(target, 0, slotSize);
    if (textLength > 0) std::memcpy(target, text, textLength);
}

bool LoadTextTable(ResourceArchive& archive, const char* archivePath, const char* entryName, char* table,
                   std::size_t slotCount, std::size_t slotSize) {
    std::memset(table, 0, slotCount * slotSize);
    // A failed open shows up as a missing entry.
    archive.Open(archivePath);
    ArchiveEntry* entry = archive.OpenEntry(entryName);
    if (entry == nullptr) {
        archive.Close();
        return false;
    }
    char line[kLineLimit + 1];
    while (entry->ReadLine(line, kLineLimit) != nullptr) ApplyTextTableLine(line, table, slotCount, slotSize);
    archive.CloseEntry(entry);
    archive.Close();
    return true;
}

}  // namespace quiv
