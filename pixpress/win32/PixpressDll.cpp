// Pixpress.dll: the one export BMP_To_JPG. The library never ends or
// disturbs its host: every refusal returns quietly, nothing escapes the
// export, and each call has its own buffers, so calls on several threads
// at once do not meet.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/BitmapReader.h"
#include "core/JpegEncoder.h"

namespace {

// "비트맵 에러" and "24 비트 이상의 비트맵만 지원합니다." in code page 949,
// passed to the ANSI message box as they are.
const char kWarningCaption[] = "\xBA\xF1\xC6\xAE\xB8\xCA\x20\xBF\xA1\xB7\xAF";
const char kWarningText[] =
    "\x32\x34\x20\xBA\xF1\xC6\xAE\x20\xC0\xCC\xBB\xF3\xC0\xC7\x20\xBA\xF1\xC6\xAE\xB8\xCA\xB8\xB8"
    "\x20\xC1\xF6\xBF\xF8\xC7\xD5\xB4\xCF\xB4\xD9\x2E";

constexpr DWORD kChunk = 1u << 24;

class ReadHandle {
 public:
  explicit ReadHandle(HANDLE h) : h_(h) {}
  ~ReadHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

bool ReadExactly(HANDLE file, std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count, kChunk));
    if (!ReadFile(file, data, ask, &got, nullptr) || got == 0) return false;
    data += got;
    count -= got;
  }
  return true;
}

// The whole file as far as its size field reaches. False for a source that
// cannot be opened or read, lacks "BM", or is shorter than its size field.
bool ReadBitmapFile(const char* path, std::vector<std::uint8_t>& data) {
  ReadHandle file(CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;

  std::uint8_t header[pixpress::kFileHeaderSize];
  if (!ReadExactly(file.get(), header, sizeof header)) return false;
  if (header[0] != 'B' || header[1] != 'M') return false;
  const std::uint32_t fileSize = pixpress::BitmapFileSizeField(header);
  LARGE_INTEGER actual;
  if (fileSize < sizeof header || !GetFileSizeEx(file.get(), &actual) ||
      actual.QuadPart < static_cast<LONGLONG>(fileSize)) {
    return false;
  }
  data.resize(fileSize);
  std::memcpy(data.data(), header, sizeof header);
  return ReadExactly(file.get(), data.data() + sizeof header, fileSize - sizeof header);
}

void WriteJpegFile(const char* path, const std::vector<std::uint8_t>& jpeg) {
  const HFILE file = _lcreat(path, 0);
  if (file == HFILE_ERROR) return;
  const char* p = reinterpret_cast<const char*>(jpeg.data());
  std::size_t left = jpeg.size();
  while (left > 0) {
    const UINT count = static_cast<UINT>(std::min<std::size_t>(left, kChunk));
    const UINT written = _lwrite(file, p, count);
    if (written == static_cast<UINT>(HFILE_ERROR) || written == 0) break;
    p += written;
    left -= written;
  }
  _lclose(file);
}

void Convert(const char* bmpPath, const char* jpgPath) {
  if (bmpPath == nullptr || jpgPath == nullptr) return;
  std::vector<std::uint8_t> bitmap;
  if (!ReadBitmapFile(bmpPath, bitmap)) return;

  pixpress::PixelRows rows;
  const pixpress::BitmapStatus status = pixpress::ParseBitmap(bitmap.data(), bitmap.size(), rows);
  if (status == pixpress::BitmapStatus::NotTrueColour) {
    MessageBoxA(nullptr, kWarningText, kWarningCaption, MB_OK);
    return;
  }
  if (status != pixpress::BitmapStatus::Ok) return;

  std::vector<std::uint8_t> jpeg;
  if (pixpress::EncodeJpeg(rows, jpeg) != pixpress::EncodeResult::Ok) return;
  std::vector<std::uint8_t>().swap(bitmap);
  WriteJpegFile(jpgPath, jpeg);
}

}  // namespace

extern "C" __attribute__((force_align_arg_pointer)) void __stdcall BMP_To_JPG(
    const char* bmpPath, const char* jpgPath) {
  try {
    Convert(bmpPath, jpgPath);
  } catch (...) {
  }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
