/* The only place where libjpeg's calls are made.
 *
 * libjpeg reports a fatal error by calling error_exit, which must not return;
 * its standard error manager ends the process, which a server cannot afford.
 * Here error_exit (and the warning that a source ended early, which libjpeg
 * would otherwise paper over with grey rows) jumps back with longjmp to the
 * wrapper that made the call. The jump crosses only C frames: libjpeg's own
 * and the wrappers of codec_guard.c, none of which owns anything. C++ code
 * calls the wrappers and gets 1 for success, 0 for a codec failure whose text
 * is then in the error manager's `message`.
 *
 * Every codec object gets its own VelkJpegError; nothing is shared, so any
 * number of threads may each work on their own objects.
 */
#pragma once

#include <setjmp.h>
#include <stddef.h>
#include <stdio.h>

#include <jpeglib.h>

#ifdef __cplusplus
extern "C" {
#endif

struct VelkJpegError {
  struct jpeg_error_mgr pub; /* first, so that cinfo->err points at the whole */
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

/* Fills the standard error manager and overrides its exits; returns &err->pub. */
struct jpeg_error_mgr* velk_jpeg_error_init(struct VelkJpegError* err);

/* Compression. */
int velk_jpeg_create_compress(j_compress_ptr cinfo);
int velk_jpeg_set_defaults(j_compress_ptr cinfo);
int velk_jpeg_default_colorspace(j_compress_ptr cinfo);
int velk_jpeg_add_quant_table(j_compress_ptr cinfo, int which, const unsigned int* basic_table, int scale_factor,
                              int force_baseline);
int velk_jpeg_simple_progression(j_compress_ptr cinfo);
int velk_jpeg_stdio_dest(j_compress_ptr cinfo, FILE* outfile);
int velk_jpeg_start_compress(j_compress_ptr cinfo, int write_all_tables);
int velk_jpeg_write_marker(j_compress_ptr cinfo, int marker, const JOCTET* data, unsigned int length);
int velk_jpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY rows, JDIMENSION count, JDIMENSION* written);
int velk_jpeg_finish_compress(j_compress_ptr cinfo);
void velk_jpeg_destroy_compress(j_compress_ptr cinfo);

/* Decompression. save_markers keeps COM and APP0 to APP15 whole. */
int velk_jpeg_create_decompress(j_decompress_ptr cinfo);
int velk_jpeg_stdio_src(j_decompress_ptr cinfo, FILE* infile);
int velk_jpeg_save_markers(j_decompress_ptr cinfo);
int velk_jpeg_read_header(j_decompress_ptr cinfo);
int velk_jpeg_start_decompress(j_decompress_ptr cinfo);
int velk_jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY rows, JDIMENSION max_lines, JDIMENSION* read);
int velk_jpeg_finish_decompress(j_decompress_ptr cinfo);
void velk_jpeg_destroy_decompress(j_decompress_ptr cinfo);

#ifdef __cplusplus
}
#endif
