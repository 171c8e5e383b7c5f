/* The wrappers of codec_guard.h. Each one arms the jump buffer of the object it
 * works on, makes one libjpeg call and reports whether the call came back. A
 * wrapper keeps nothing across the jump, so its locals need no volatile. */
#include "jpeg/codec_guard.h"

#include <string.h>

#include <jerror.h>

static void velk_error_exit(j_common_ptr cinfo) {
  struct VelkJpegError* err = (struct VelkJpegError*)cinfo->err;
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

/* Warnings are passed on as libjpeg would pass them, except the one that says
 * the source ended early: libjpeg would go on with made-up data and the result
 * would look like a success, so that one ends the call like an error. */
static void velk_emit_message(j_common_ptr cinfo, int msg_level) {
  struct VelkJpegError* err = (struct VelkJpegError*)cinfo->err;
  if (msg_level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
  }
  if (msg_level < 0) {
    /* As the standard manager does: show the first warning only. */
    if (cinfo->err->num_warnings == 0 || cinfo->err->trace_level >= 3) (*cinfo->err->output_message)(cinfo);
    cinfo->err->num_warnings++;
  } else if (cinfo->err->trace_level >= msg_level) {
    (*cinfo->err->output_message)(cinfo);
  }
}

struct jpeg_error_mgr* velk_jpeg_error_init(struct VelkJpegError* err) {
  memset(err, 0, sizeof *err);
  jpeg_std_error(&err->pub);
  err->pub.error_exit = velk_error_exit;
  err->pub.emit_message = velk_emit_message;
  return &err->pub;
}

#define VELK_ERR(cinfo) ((struct VelkJpegError*)(cinfo)->err)
#define VELK_GUARD(cinfo)                        \
  do {                                           \
    if (setjmp(VELK_ERR(cinfo)->jump)) return 0; \
  } while (0)

int velk_jpeg_create_compress(j_compress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_create_compress(cinfo);
  return 1;
}

int velk_jpeg_set_defaults(j_compress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_set_defaults(cinfo);
  return 1;
}

int velk_jpeg_default_colorspace(j_compress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_default_colorspace(cinfo);
  return 1;
}

int velk_jpeg_add_quant_table(j_compress_ptr cinfo, int which, const unsigned int* basic_table, int scale_factor,
                              int force_baseline) {
  VELK_GUARD(cinfo);
  jpeg_add_quant_table(cinfo, which, basic_table, scale_factor, force_baseline ? TRUE : FALSE);
  return 1;
}

int velk_jpeg_simple_progression(j_compress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_simple_progression(cinfo);
  return 1;
}

int velk_jpeg_stdio_dest(j_compress_ptr cinfo, FILE* outfile) {
  VELK_GUARD(cinfo);
  jpeg_stdio_dest(cinfo, outfile);
  return 1;
}

int velk_jpeg_start_compress(j_compress_ptr cinfo, int write_all_tables) {
  VELK_GUARD(cinfo);
  jpeg_start_compress(cinfo, write_all_tables ? TRUE : FALSE);
  return 1;
}

int velk_jpeg_write_marker(j_compress_ptr cinfo, int marker, const JOCTET* data, unsigned int length) {
  VELK_GUARD(cinfo);
  jpeg_write_marker(cinfo, marker, data, length);
  return 1;
}

int velk_jpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY rows, JDIMENSION count, JDIMENSION* written) {
  VELK_GUARD(cinfo);
  *written = jpeg_write_scanlines(cinfo, rows, count);
  return 1;
}

int velk_jpeg_finish_compress(j_compress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_finish_compress(cinfo);
  return 1;
}

/* jpeg_destroy raises no errors; it is safe after a failed call too. */
void velk_jpeg_destroy_compress(j_compress_ptr cinfo) { jpeg_destroy_compress(cinfo); }

int velk_jpeg_create_decompress(j_decompress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_create_decompress(cinfo);
  return 1;
}

int velk_jpeg_stdio_src(j_decompress_ptr cinfo, FILE* infile) {
  VELK_GUARD(cinfo);
  jpeg_stdio_src(cinfo, infile);
  return 1;
}

int velk_jpeg_save_markers(j_decompress_ptr cinfo) {
  int m;
  VELK_GUARD(cinfo);
  jpeg_save_markers(cinfo, JPEG_COM, 0xFFFF);
  for (m = 0; m < 16; m++) jpeg_save_markers(cinfo, JPEG_APP0 + m, 0xFFFF);
  return 1;
}

int velk_jpeg_read_header(j_decompress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_read_header(cinfo, TRUE);
  return 1;
}

int velk_jpeg_start_decompress(j_decompress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_start_decompress(cinfo);
  return 1;
}

int velk_jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY rows, JDIMENSION max_lines, JDIMENSION* read) {
  VELK_GUARD(cinfo);
  *read = jpeg_read_scanlines(cinfo, rows, max_lines);
  return 1;
}

int velk_jpeg_finish_decompress(j_decompress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_finish_decompress(cinfo);
  return 1;
}

void velk_jpeg_destroy_decompress(j_decompress_ptr cinfo) { jpeg_destroy_decompress(cinfo); }
