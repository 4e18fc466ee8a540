// Loads Pixpress.dll and converts one file: pixpress_convert in.bmp out.jpg.
#include <windows.h>

#include <cstdio>

// Takes two paths, finds BMP_To_JPG in the DLL at run time and calls it, ending with 2 for wrong
// usage and 1 when the DLL or function is missing.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pixpress_convert in.bmp out.jpg\n");
    return 2;
  }
  HMODULE module = LoadLibraryA("Pixpress.dll");
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load Pixpress.dll\n");
    return 1;
  }
  using ConvertFn = void(__stdcall*)(const char*, const char*);
  const auto convert =
      reinterpret_cast<ConvertFn>(reinterpret_cast<void*>(GetProcAddress(module, "BMP_To_JPG")));
  if (convert == nullptr) {
    std::fprintf(stderr, "Pixpress.dll has no BMP_To_JPG\n");
    return 1;
  }
  convert(argv[1], argv[2]);
  // The function returns nothing, so 0 only means it was called.
  return 0;
}
