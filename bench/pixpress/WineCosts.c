/* What the steps of a conversion cost the calling thread under Wine: each
 * system call that Pixpress.dll makes or could make instead, timed alone,
 * median of 41 runs, on the bitmap given and on files beside the given
 * destination. The choices of the library rest on these figures.
 *
 *   pixpress_wine_costs in.bmp out.jpg
 */
#include <windows.h>
#include <winternl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RUNS 41

typedef LONG(WINAPI* NtReadFileFn)(HANDLE, HANDLE, void*, void*, IO_STATUS_BLOCK*, void*, ULONG,
                                   LARGE_INTEGER*, ULONG*);
typedef LONG(WINAPI* NtCreateFileFn)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*,
                                     LARGE_INTEGER*, ULONG, ULONG, ULONG, ULONG, void*, ULONG);
typedef BOOLEAN(WINAPI* DosPathToNtFn)(const WCHAR*, UNICODE_STRING*, WCHAR**, void*);
typedef void(WINAPI* FreeStringFn)(UNICODE_STRING*);
typedef BOOL(WINAPI* WaitOnAddressFn)(volatile void*, void*, SIZE_T, DWORD);
typedef void(WINAPI* WakeFn)(void*);

static LARGE_INTEGER g_frequency;
static double g_times[RUNS];

static double Now(void) {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return (double)t.QuadPart * 1e6 / (double)g_frequency.QuadPart;
}

static int Compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static void Report(const char* what) {
  qsort(g_times, RUNS, sizeof g_times[0], Compare);
  printf("%-58s %9.1f us\n", what, g_times[RUNS / 2]);
}

static WaitOnAddressFn g_wait;
static WakeFn g_wake;
static volatile LONG g_ping, g_pong, g_stop;

static DWORD WINAPI Nothing(void* unused) { return 0; }

static DWORD WINAPI Echo(void* unused) {
  LONG seen = 0;
  for (;;) {
    while (g_ping == seen) {
      LONG value = seen;
      g_wait(&g_ping, &value, sizeof value, INFINITE);
    }
    seen = g_ping;
    if (g_stop) return 0;
    InterlockedIncrement(&g_pong);
    g_wake((void*)&g_pong);
  }
}

static BOOL RenameByHandle(HANDLE file, const char* path) {
  static BYTE buffer[sizeof(FILE_RENAME_INFO) + MAX_PATH * 2 * sizeof(WCHAR)];
  WCHAR wide[MAX_PATH * 2];
  FILE_RENAME_INFO* info = (FILE_RENAME_INFO*)buffer;
  DWORD length;
  MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH * 2);
  length = GetFullPathNameW(wide, MAX_PATH * 2, info->FileName, NULL);
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = NULL;
  info->FileNameLength = length * sizeof(WCHAR);
  return SetFileInformationByHandle(file, FileRenameInfo, info,
                                    sizeof(FILE_RENAME_INFO) + length * sizeof(WCHAR));
}

static NtReadFileFn g_positioned;

/* Reads `count` bytes from the start of `file` by NtReadFile at a position. */
static void ReadFromStart(HANDLE file, void* buffer, ULONG count) {
  IO_STATUS_BLOCK io;
  LARGE_INTEGER at;
  at.QuadPart = 0;
  g_positioned(file, NULL, NULL, NULL, &io, buffer, count, &at, NULL);
}

static HANDLE CreateSide(const char* side) {
  return CreateFileA(side, GENERIC_WRITE | DELETE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

int main(int argc, char** argv) {
  static char data[1 << 20];
  char side[MAX_PATH + 16];
  LARGE_INTEGER size;
  HANDLE file, other, thread;
  DWORD done;
  int i;
  if (argc != 3) {
    fprintf(stderr, "usage: pixpress_wine_costs in.bmp out.jpg\n");
    return 2;
  }
  QueryPerformanceFrequency(&g_frequency);
  g_positioned = (NtReadFileFn)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtReadFile");
  snprintf(side, sizeof side, "%s.costs.part", argv[2]);
  file = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size) || size.QuadPart < 64) {
    fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  if (size.QuadPart > (LONGLONG)sizeof data) size.QuadPart = sizeof data;
  CloseHandle(file);
  memset(data, 1, sizeof data);

  printf("%-58s %9s\n", "step (calling thread, median of 41)", "time");
  for (i = 0; i < RUNS; ++i) {
    double t = Now();
    file = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    g_times[i] = Now() - t;
    CloseHandle(file);
  }
  Report("open the bitmap (CreateFileA)");
  {
    /* The same through NtCreateFile, the name made into an NT path as
     * CreateFileA makes it: what kernel32's part of the open costs. */
    NtCreateFileFn create =
        (NtCreateFileFn)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtCreateFile");
    DosPathToNtFn toNt =
        (DosPathToNtFn)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDosPathNameToNtPathName_U");
    FreeStringFn release =
        (FreeStringFn)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlFreeUnicodeString");
    LONG status = 0;
    for (i = 0; i < RUNS; ++i) {
      IO_STATUS_BLOCK io;
      OBJECT_ATTRIBUTES attributes;
      WCHAR wide[MAX_PATH];
      UNICODE_STRING nt;
      double t = Now();
      MultiByteToWideChar(CP_ACP, 0, argv[1], -1, wide, MAX_PATH);
      toNt(wide, &nt, NULL, NULL);
      InitializeObjectAttributes(&attributes, &nt, OBJ_CASE_INSENSITIVE, NULL, NULL);
      status |= create(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &io, NULL, FILE_ATTRIBUTE_NORMAL, 0,
                       FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
      release(&nt);
      g_times[i] = Now() - t;
      CloseHandle(file);
    }
    Report(status == 0 ? "the same by NtCreateFile" : "the same by NtCreateFile (FAILED)");
  }
  for (i = 0; i < RUNS; ++i) {
    double t;
    file = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    t = Now();
    ReadFromStart(file, data, 30);
    g_times[i] = Now() - t;
    CloseHandle(file);
  }
  Report("first read of a new handle (descriptor from the server)");
  file = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  for (i = 0; i < RUNS; ++i) {
    OVERLAPPED at;
    double t;
    memset(&at, 0, sizeof at);
    t = Now();
    ReadFile(file, data, 30, &done, &at);
    g_times[i] = Now() - t;
  }
  Report("30 bytes by ReadFile at a position (OVERLAPPED)");
  for (i = 0; i < RUNS; ++i) {
    double t;
    t = Now();
    ReadFromStart(file, data, 30);
    g_times[i] = Now() - t;
  }
  Report("30 bytes by NtReadFile at a position");
  for (i = 0; i < RUNS; ++i) {
    double t;
    t = Now();
    ReadFromStart(file, data, (ULONG)size.QuadPart);
    g_times[i] = Now() - t;
  }
  Report("the bitmap (up to 1 MiB) into a buffer kept");
  for (i = 0; i < RUNS; ++i) {
    char* fresh;
    double t;
    t = Now();
    fresh = malloc((size_t)size.QuadPart);
    ReadFromStart(file, fresh, (ULONG)size.QuadPart);
    g_times[i] = Now() - t;
    free(fresh);
  }
  Report("the same into a new allocation (its pages faulted in)");
  for (i = 0; i < RUNS; ++i) {
    double t = Now();
    CloseHandle(file);
    g_times[i] = Now() - t;
    file = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  }
  Report("close the bitmap");
  CloseHandle(file);

  for (i = 0; i < RUNS; ++i) {
    double t = Now();
    GetFileAttributesA(argv[2]);
    g_times[i] = Now() - t;
  }
  Report("attributes of the destination (GetFileAttributesA)");
  for (i = 0; i < RUNS; ++i) {
    double t = Now();
    other = CreateSide(side);
    g_times[i] = Now() - t;
    CloseHandle(other);
    DeleteFileA(side);
  }
  Report("create a side file (CreateFileA, a new name)");
  for (i = 0; i < RUNS; ++i) {
    double t;
    other = CreateSide(side);
    t = Now();
    WriteFile(other, data, 0, &done, NULL);
    g_times[i] = Now() - t;
    CloseHandle(other);
  }
  Report("its first write (descriptor from the server)");
  for (i = 0; i < RUNS; ++i) {
    double t;
    other = CreateSide(side);
    WriteFile(other, data, 20000, &done, NULL);
    t = Now();
    FlushFileBuffers(other);
    g_times[i] = Now() - t;
    CloseHandle(other);
  }
  Report("flush 20000 bytes to the disk (FlushFileBuffers)");
  for (i = 0; i < RUNS; ++i) {
    double t;
    other = CreateSide(side);
    WriteFile(other, data, 20000, &done, NULL);
    CloseHandle(other);
    t = Now();
    MoveFileExA(side, argv[2], MOVEFILE_REPLACE_EXISTING);
    g_times[i] = Now() - t;
  }
  Report("replace the destination by name (MoveFileExA)");
  for (i = 0; i < RUNS; ++i) {
    double t;
    other = CreateSide(side);
    WriteFile(other, data, 20000, &done, NULL);
    t = Now();
    RenameByHandle(other, argv[2]);
    g_times[i] = Now() - t;
    CloseHandle(other);
  }
  Report("replace it through the open handle (FileRenameInfo)");
  for (i = 0; i < RUNS; ++i) {
    double t;
    other = CreateSide(side);
    WriteFile(other, data, 20000, &done, NULL);
    RenameByHandle(other, argv[2]);
    t = Now();
    CloseHandle(other);
    g_times[i] = Now() - t;
  }
  Report("close it");

  for (i = 0; i < RUNS; ++i) {
    FILE_ALLOCATION_INFO room;
    double t;
    other = CreateSide(side);
    room.AllocationSize.QuadPart = 20000;
    t = Now();
    SetFileInformationByHandle(other, FileAllocationInfo, &room, sizeof room);
    g_times[i] = Now() - t;
    CloseHandle(other);
  }
  Report("room for 20000 bytes set aside (FileAllocationInfo)");
  for (i = 0; i < RUNS; ++i) {
    FILE_ALLOCATION_INFO room;
    double t;
    other = CreateSide(side);
    room.AllocationSize.QuadPart = 20000;
    SetFileInformationByHandle(other, FileAllocationInfo, &room, sizeof room);
    WriteFile(other, data, 20000, &done, NULL);
    t = Now();
    RenameByHandle(other, argv[2]);
    g_times[i] = Now() - t;
    CloseHandle(other);
  }
  Report("replace through the handle, room set aside first");

  /* The floor of a call: every step of a conversion but the encoding, on
   * the calling thread, the bitmap read whole and as many bytes written as
   * a 640x480 photograph's JPEG holds. */
  for (i = 0; i < RUNS; ++i) {
    LARGE_INTEGER length;
    double t = Now();
    file = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    GetFileSizeEx(file, &length);
    ReadFromStart(file, data, (ULONG)size.QuadPart);
    other = CreateSide(side);
    WriteFile(other, data, 20000, &done, NULL);
    CloseHandle(file);
    RenameByHandle(other, argv[2]);
    CloseHandle(other);
    g_times[i] = Now() - t;
  }
  Report("a call that encodes nothing (open, read, write, replace, close)");
  /* What stands in the way of a call whose side file was made and whose
   * bitmap is closed by another thread meanwhile, as the library does. */
  for (i = 0; i < RUNS; ++i) {
    LARGE_INTEGER length;
    double t;
    other = CreateSide(side);
    WriteFile(other, data, 0, &done, NULL);
    t = Now();
    file = CreateFileA(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    GetFileSizeEx(file, &length);
    ReadFromStart(file, data, (ULONG)size.QuadPart);
    WriteFile(other, data, 20000, &done, NULL);
    RenameByHandle(other, argv[2]);
    CloseHandle(other);
    g_times[i] = Now() - t;
    CloseHandle(file);
  }
  Report("the same, the side file made and the bitmap closed apart");

  for (i = 0; i < RUNS; ++i) {
    DWORD_PTR process, system;
    double t = Now();
    GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
    g_times[i] = Now() - t;
  }
  Report("the processors of the process (GetProcessAffinityMask)");
  for (i = 0; i < RUNS; ++i) {
    double t = Now();
    thread = CreateThread(NULL, 256 * 1024, Nothing, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    WaitForSingleObject(thread, INFINITE);
    g_times[i] = Now() - t;
    CloseHandle(thread);
  }
  Report("start a thread and see it end");
  g_wait = (WaitOnAddressFn)(void*)GetProcAddress(GetModuleHandleA("kernelbase.dll"), "WaitOnAddress");
  g_wake = (WakeFn)(void*)GetProcAddress(GetModuleHandleA("kernelbase.dll"), "WakeByAddressAll");
  if (g_wait != NULL && g_wake != NULL) {
    thread = CreateThread(NULL, 0, Echo, NULL, 0, NULL);
    Sleep(20);
    for (i = 0; i < RUNS; ++i) {
      const LONG before = g_pong;
      double t = Now();
      InterlockedIncrement(&g_ping);
      g_wake((void*)&g_ping);
      while (g_pong == before) {
        LONG value = before;
        g_wait(&g_pong, &value, sizeof value, INFINITE);
      }
      g_times[i] = Now() - t;
      Sleep(1);  /* the other thread goes back to sleep */
    }
    Report("wake a sleeping thread and be woken by it (WaitOnAddress)");
    g_stop = 1;
    InterlockedIncrement(&g_ping);
    g_wake((void*)&g_ping);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  DeleteFileA(side);
  return 0;
}
