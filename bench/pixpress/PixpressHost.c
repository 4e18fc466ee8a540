/* The benchmark's host program under Wine: loads Pixpress.dll and converts one
 * file through BMP_To_JPG, the way the game client does, with nothing else
 * to start: no C runtime of its own, only KERNEL32, so that the whole process
 * costs Wine's start-up, the library and the conversion.
 *
 *   pixpress_host in.bmp out.jpg    convert
 *   pixpress_host --load            load the library and end
 *   pixpress_host --none            end at once (Wine's own start-up)
 *   pixpress_host --time N in.bmp out.jpg
 *                                   convert N times and print the
 *                                   microseconds of each call, one a line,
 *                                   then "peak_kib K": the process's peak
 *                                   working set, and "loaded_kib L": its
 *                                   peak before the first call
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

static int Decimal(const char* s) {
  int v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

static void PrintLine(const char* label, unsigned v) {
  char text[48];
  int i = sizeof text;
  text[--i] = '\n';
  do {
    text[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (label != NULL) {
    text[--i] = ' ';
    int n = 0;
    while (label[n] != 0) ++n;
    while (n > 0) text[--i] = label[--n];
  }
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text + i, (DWORD)(sizeof text - i), &written, NULL);
}

/* The process's peak working set in KiB (0 where the system cannot say). */
typedef struct {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T rest[6];
} MemoryCounters;
typedef BOOL(WINAPI* MemoryInfoFn)(HANDLE, MemoryCounters*, DWORD);

static unsigned PeakKib(void) {
  MemoryInfoFn info = (MemoryInfoFn)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                                           "K32GetProcessMemoryInfo");
  MemoryCounters counters;
  counters.cb = sizeof counters;
  if (info == NULL || !info(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return (unsigned)(counters.PeakWorkingSetSize / 1024);
}

__attribute__((force_align_arg_pointer)) void __stdcall HostMain(void) {
  char* words[5];
  const int n = SplitWords(GetCommandLineA(), words, 5);
  if (n == 2 && Same(words[1], "--none")) ExitProcess(0);
  HMODULE module = LoadLibraryA("Pixpress.dll");
  if (module == NULL) ExitProcess(3);
  if (n == 2 && Same(words[1], "--load")) ExitProcess(0);
  ConvertFn convert = (ConvertFn)(void*)GetProcAddress(module, "BMP_To_JPG");
  if (convert == NULL) ExitProcess(2);
  if (n == 5 && Same(words[1], "--time")) {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    const unsigned loaded = PeakKib();
    for (int i = Decimal(words[2]); i > 0; --i) {
      QueryPerformanceCounter(&start);
      convert(words[3], words[4]);
      QueryPerformanceCounter(&end);
      PrintLine(NULL, (unsigned)((double)(end.QuadPart - start.QuadPart) * 1e6 / (double)frequency.QuadPart));
    }
    PrintLine("peak_kib", PeakKib());
    PrintLine("loaded_kib", loaded);
    ExitProcess(0);
  }
  if (n != 3) ExitProcess(2);
  convert(words[1], words[2]);
  ExitProcess(0);
}
