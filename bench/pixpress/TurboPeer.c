/* libjpeg-turbo called the way a game would call an encoding library: file to
 * file inside a running process, with Pixpress's output settings (its two
 * quantisation tables unscaled, the integer transform, 4:4:4, baseline, the
 * standard Huffman tables, no optimisation of them). Each call reads the
 * bitmap from its file, encodes it and writes the JPEG to its file; only the
 * compressor object and the buffer the file is read into are kept from one
 * call to the next, as a program converting many pictures would keep them.
 *
 *   turbo_peer N in.bmp out.jpg
 *
 * converts N times and prints the microseconds of each call, one a line,
 * then "peak_kib K" (the process's peak resident memory) and "loaded_kib L"
 * (its peak before the first call).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <jpeglib.h>

/* The tables Pixpress writes, in zig-zag order. */
static const unsigned char kLuma[64] = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
    26, 24, 22, 22, 24, 49, 36, 37, 29, 40, 58, 51, 61, 60, 57, 51,
    56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 66, 57, 80, 109, 81, 87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
static const unsigned char kChromaHead[14] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66};

/* The quantisation table in natural order: libjpeg takes it so. */
static void Natural(const unsigned char* zigzag, unsigned int* natural) {
  int row = 0, col = 0;
  for (int k = 0; k < 64; ++k) {
    natural[row * 8 + col] = zigzag[k];
    if ((row + col) % 2 == 0) {
      if (col == 7) ++row;
      else if (row == 0) ++col;
      else --row, ++col;
    } else {
      if (row == 7) ++col;
      else if (col == 0) ++row;
      else ++row, --col;
    }
  }
}

/* The process's peak resident memory (its own, not a parent's from before
 * the exec, which the resource usage would report). */
static long PeakKib(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
  }
  if (f != NULL) fclose(f);
  return kib;
}

static unsigned Le32(const unsigned char* p) {
  return (unsigned)p[0] | (unsigned)p[1] << 8 | (unsigned)p[2] << 16 | (unsigned)p[3] << 24;
}

static unsigned char* g_file = NULL;
static size_t g_capacity = 0;
static JSAMPROW* g_rows = NULL;
static size_t g_rowCapacity = 0;

/* One conversion; 0 on success. */
static int Convert(struct jpeg_compress_struct* cinfo, const unsigned int (*tables)[64],
                   const char* in, const char* out) {
  FILE* f = fopen(in, "rb");
  if (f == NULL) return 1;
  fseek(f, 0, SEEK_END);
  const long length = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (length < 54) return fclose(f), 1;
  if ((size_t)length > g_capacity) {
    free(g_file);
    g_file = malloc((size_t)length);
    g_capacity = g_file ? (size_t)length : 0;
    if (g_file == NULL) return fclose(f), 1;
  }
  const size_t got = fread(g_file, 1, (size_t)length, f);
  fclose(f);
  if (got != (size_t)length || g_file[0] != 'B' || g_file[1] != 'M') return 1;
  const unsigned headerSize = Le32(g_file + 14);
  const int width = (int)Le32(g_file + 18), stored = (int)Le32(g_file + 22);
  const int height = stored < 0 ? -stored : stored;
  if (g_file[28] != 24 || width <= 0 || height == 0) return 1;
  const size_t stride = ((size_t)width * 3 + 3) / 4 * 4;
  unsigned char* pixels = g_file + 14 + headerSize;
  if ((size_t)height > g_rowCapacity) {
    free(g_rows);
    g_rows = malloc((size_t)height * sizeof *g_rows);
    g_rowCapacity = g_rows ? (size_t)height : 0;
    if (g_rows == NULL) return 1;
  }
  for (int r = 0; r < height; ++r) {
    g_rows[r] = pixels + stride * (size_t)(stored < 0 ? r : height - 1 - r);
  }

  FILE* o = fopen(out, "wb");
  if (o == NULL) return 1;
  jpeg_stdio_dest(cinfo, o);
  cinfo->image_width = (JDIMENSION)width;
  cinfo->image_height = (JDIMENSION)height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(cinfo);
  jpeg_add_quant_table(cinfo, 0, tables[0], 100, TRUE);
  jpeg_add_quant_table(cinfo, 1, tables[1], 100, TRUE);
  for (int c = 0; c < 3; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->optimize_coding = FALSE;
  cinfo->write_JFIF_header = FALSE;
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    jpeg_write_scanlines(cinfo, g_rows + cinfo->next_scanline,
                         cinfo->image_height - cinfo->next_scanline);
  }
  jpeg_finish_compress(cinfo);
  return fclose(o) != 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: turbo_peer N in.bmp out.jpg\n");
    return 2;
  }
  unsigned int tables[2][64];
  unsigned char chroma[64];
  memcpy(chroma, kChromaHead, sizeof kChromaHead);
  memset(chroma + sizeof kChromaHead, 99, 64 - sizeof kChromaHead);
  Natural(kLuma, tables[0]);
  Natural(chroma, tables[1]);

  struct jpeg_compress_struct cinfo;
  struct jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  const long loaded = PeakKib();
  for (int i = atoi(argv[1]); i > 0; --i) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (Convert(&cinfo, (const unsigned int (*)[64])tables, argv[2], argv[3]) != 0) {
      fprintf(stderr, "%s: conversion failed\n", argv[2]);
      return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%ld\n", (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000);
  }
  jpeg_destroy_compress(&cinfo);
  printf("peak_kib %ld\nloaded_kib %ld\n", PeakKib(), loaded);
  return 0;
}
