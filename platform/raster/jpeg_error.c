/* The error manager of jpeg_error.h. */
#include "platform/raster/jpeg_error.h"

#include <string.h>

#include <jerror.h>

static void velk_error_exit(j_common_ptr cinfo) {
  struct VelkJpegError* err = (struct VelkJpegError*)cinfo->err;
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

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

static void velk_drop_message(j_common_ptr cinfo, int msg_level) {
  (void)cinfo;
  (void)msg_level;
}

struct jpeg_error_mgr* velk_jpeg_error_init(struct VelkJpegError* err) {
  memset(err, 0, sizeof *err);
  jpeg_std_error(&err->pub);
  err->pub.error_exit = velk_error_exit;
  err->pub.emit_message = velk_emit_message;
  return &err->pub;
}

struct jpeg_error_mgr* velk_jpeg_error_init_quiet(struct VelkJpegError* err) {
  velk_jpeg_error_init(err);
  err->pub.emit_message = velk_drop_message;
  return &err->pub;
}
