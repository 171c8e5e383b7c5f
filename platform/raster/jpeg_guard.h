/* The only place where libjpeg's calls are made.
 *
 * Every codec object's error manager is a VelkJpegError (platform/raster/
 * jpeg_error.h): a fatal error, or a source that ends early, jumps back with
 * longjmp to the wrapper that made the call. The jump crosses only C frames:
 * libjpeg's own and the wrappers of jpeg_guard.c, none of which owns
 * anything, and the callbacks a caller installs (progress monitor, message
 * filter), which must own nothing either. C++ code calls the wrappers and gets
 * 1 for success, 0 for a codec failure whose text is then in the error
 * manager's `message`; it never calls setjmp itself and never calls libjpeg
 * outside a wrapper (but for jpeg_std_error through jpeg_error.h).
 */
#pragma once

#include <setjmp.h>
#include <stddef.h>
#include <stdio.h>

#include <jpeglib.h>

#include "platform/raster/jpeg_error.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/* Compression from quantised coefficients instead of rows.
 *
 * VelkMemoryDestination collects the output in a buffer that grows with
 * realloc; its data belongs to the caller, who frees it with
 * velk_memory_destination_free, after a failure too (data always points at the
 * current buffer, or is NULL). write_coefficient_planes starts the compression
 * (jpeg_write_coefficients, all tables written) from the blocks of every
 * component: planes[ci] holds width_in_blocks[ci] x height_in_blocks[ci]
 * blocks of 64 values in natural order, row by row; libjpeg pads the partial
 * MCUs at the edges itself. libjpeg reads the planes where they are, without a
 * copy: they must stay unchanged until the compression has finished or been
 * aborted, and then end_coefficient_planes (which raises no errors) gives the
 * object its own array access back. `keep` holds what libjpeg is given and
 * lives as long; it is cleared by write_coefficient_planes and may be ended
 * after a failure too. */
struct VelkMemoryDestination {
  struct jpeg_destination_mgr pub; /* first, so that cinfo->dest points at the whole */
  JOCTET* data;
  size_t capacity;
  size_t size; /* bytes written, set when the compression finishes */
};
int velk_jpeg_memory_dest(j_compress_ptr cinfo, struct VelkMemoryDestination* dest);
void velk_memory_destination_free(struct VelkMemoryDestination* dest);
/* Ends a compression that failed half-way; the settings are kept. */
void velk_jpeg_abort_compress(j_compress_ptr cinfo);
struct VelkCoefficientPlane {
  const JCOEF* blocks;
  JDIMENSION width;           /* in blocks */
  JDIMENSION height;
  JBLOCKROW last_row;         /* the plane's last row followed by zero blocks */
  JBLOCKROW zero_row;         /* a row of zero blocks, for the padding rows */
  JBLOCKROW rows[MAX_SAMP_FACTOR];
};
/* The symbol counts of one scan's Huffman tables: table[n] holds the 256
 * symbol frequencies of its table number n (its DC tables in a first DC scan,
 * its AC table in an AC scan), or is NULL. */
struct VelkScanCounts {
  const unsigned int* table[NUM_HUFF_TBLS];
};
struct VelkCoefficientPlanes {
  struct VelkCoefficientPlane plane[MAX_COMPONENTS];
  int count;
  int installed;
  void* client_data; /* the object's own, put back at the end */
  JBLOCKARRAY (*libjpeg_access)(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION, boolean);
  const struct VelkScanCounts* counts; /* per scan of the script, or NULL */
  int counted_scans;
  int output_passes; /* output passes begun: the number of the scan under way */
  void (*libjpeg_start_pass)(j_compress_ptr, boolean);
};
int velk_jpeg_write_coefficient_planes(j_compress_ptr cinfo, const JCOEF* const* planes,
                                       const JDIMENSION* width_in_blocks, const JDIMENSION* height_in_blocks,
                                       struct VelkCoefficientPlanes* keep);
/* Called after write_coefficient_planes, before finish_compress: the symbol
 * counts of the script's scans (counts[s] for scan s, `scans` entries, one per
 * scan of the script), made by the caller exactly as libjpeg's counting pass
 * makes them. libjpeg builds its optimal tables from them (as it does from its
 * own counts) and skips its counting pass for every scan whose tables are all
 * given; the others it counts itself. The counts must outlive the compression.
 * 0 when the script has another number of scans. */
int velk_jpeg_give_scan_counts(j_compress_ptr cinfo, struct VelkCoefficientPlanes* keep,
                               const struct VelkScanCounts* counts, int scans);
void velk_jpeg_end_coefficient_planes(j_compress_ptr cinfo, struct VelkCoefficientPlanes* keep);

/* Compression into libjpeg's own growing buffer (jpeg_mem_dest): *buffer and
 * *size are the caller's, who frees *buffer with free(), after a failure too. */
int velk_jpeg_mem_dest(j_compress_ptr cinfo, unsigned char** buffer, unsigned long* size);
int velk_jpeg_set_quality(j_compress_ptr cinfo, int quality, int force_baseline);

/* Decompression. save_markers keeps COM and APP0 to APP15 whole;
 * save_marker keeps one kind of marker whole. mem_src reads size bytes at
 * data, which must outlive the decompression. */
int velk_jpeg_create_decompress(j_decompress_ptr cinfo);
int velk_jpeg_stdio_src(j_decompress_ptr cinfo, FILE* infile);
int velk_jpeg_save_markers(j_decompress_ptr cinfo);
int velk_jpeg_mem_src(j_decompress_ptr cinfo, const unsigned char* data, unsigned long size);
int velk_jpeg_save_marker(j_decompress_ptr cinfo, int marker);
int velk_jpeg_read_header(j_decompress_ptr cinfo);
int velk_jpeg_calc_output_dimensions(j_decompress_ptr cinfo);
int velk_jpeg_start_decompress(j_decompress_ptr cinfo);
int velk_jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY rows, JDIMENSION max_lines, JDIMENSION* read);
int velk_jpeg_finish_decompress(j_decompress_ptr cinfo);
void velk_jpeg_destroy_decompress(j_decompress_ptr cinfo);

#ifdef __cplusplus
}
#endif
