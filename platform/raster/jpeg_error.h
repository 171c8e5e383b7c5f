/* The one error manager of every libjpeg object in the system.
 *
 * libjpeg reports a fatal error by calling error_exit, which must not return;
 * its standard error manager ends the process, which a server cannot afford.
 * This one jumps back with longjmp to the setjmp of its `jump` buffer, with
 * the error's text in `message`. Between the setjmp and the jump only plain
 * data may live (no C++ objects with destructors), and what must survive the
 * jump is volatile or lives in memory.
 *
 * Two kinds:
 * - velk_jpeg_error_init: warnings are passed on as libjpeg would pass them,
 *   except the one that says the source ended early: libjpeg would go on with
 *   made-up grey rows and the result would look like a success, so that one
 *   ends the call like an error (the re-encoder and its tools);
 * - velk_jpeg_error_init_quiet: warnings are dropped and a source that ends
 *   early decodes to what it holds, grey below, as browsers show it (the
 *   raster layer's decoder, which adds its own limit on how early).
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
struct jpeg_error_mgr* velk_jpeg_error_init_quiet(struct VelkJpegError* err);

#ifdef __cplusplus
}
#endif
