/* The benchmark's host program under Wine: loads Pixpress.dll and converts one
 * file through BMP_To_JPG, the way the game client does, with nothing else
 * to start: no C runtime of its own, only KERNEL32, so that the whole process
 * costs Wine's start-up, the library and the conversion.
 *
 *   pixpress_host in.bmp out.jpg    convert
 *   pixpress_host --load            load the library and end
 *   pixpress_host --none            end at once (Wine's own start-up)
 */
#include <windows.h>

typedef void(__stdcall* ConvertFn)(const char*, const char*);

/* Splits the command line in place into at most `max` words; quotes group. */
static int SplitWords(char* line, char** words, int max) {
  int n = 0;
  while (*line != 0 && n < max) {
    while (*line == ' ' || *line == '\t') ++line;
    if (*line == 0) break;
    char* out = line;
    words[n++] = out;
    int quoted = 0;
    for (; *line != 0 && (quoted || (*line != ' ' && *line != '\t')); ++line) {
      if (*line == '"') {
        quoted = !quoted;
      } else {
        *out++ = *line;
      }
    }
    if (*line != 0) ++line;
    *out = 0;
  }
  return n;
}

static int Same(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

__attribute__((force_align_arg_pointer)) void __stdcall HostMain(void) {
  char* words[4];
  const int n = SplitWords(GetCommandLineA(), words, 4);
  if (n == 2 && Same(words[1], "--none")) ExitProcess(0);
  HMODULE module = LoadLibraryA("Pixpress.dll");
  if (module == NULL) ExitProcess(3);
  if (n == 2 && Same(words[1], "--load")) ExitProcess(0);
  ConvertFn convert = (ConvertFn)(void*)GetProcAddress(module, "BMP_To_JPG");
  if (convert == NULL || n != 3) ExitProcess(2);
  convert(words[1], words[2]);
  ExitProcess(0);
}
