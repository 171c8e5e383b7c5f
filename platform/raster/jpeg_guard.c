/* The wrappers of jpeg_guard.h. Each one arms the jump buffer of the object it
 * works on, makes one libjpeg call and reports whether the call came back. A
 * wrapper keeps nothing across the jump, so its locals need no volatile. */
#include "platform/raster/jpeg_guard.h"

#include <stdlib.h>
#include <string.h>

#include <jerror.h>
/* The entropy coder's methods, which velk_jpeg_give_scan_counts wraps. */
#include <jpegint.h>

/* libjpeg's builder of an optimal table from symbol counts (jchuff.c): the
 * same one its counting pass calls. */
extern void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);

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

#define VELK_MEMORY_FIRST_SIZE 65536

static void velk_memory_init(j_compress_ptr cinfo) {
  struct VelkMemoryDestination* dest = (struct VelkMemoryDestination*)cinfo->dest;
  if (dest->data == NULL) {
    dest->data = (JOCTET*)malloc(VELK_MEMORY_FIRST_SIZE);
    if (dest->data == NULL) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->capacity = VELK_MEMORY_FIRST_SIZE;
  }
  dest->size = 0;
  dest->pub.next_output_byte = dest->data;
  dest->pub.free_in_buffer = dest->capacity;
}

/* The buffer is full: double it. */
static boolean velk_memory_empty(j_compress_ptr cinfo) {
  struct VelkMemoryDestination* dest = (struct VelkMemoryDestination*)cinfo->dest;
  size_t grown = dest->capacity * 2;
  JOCTET* data = (JOCTET*)realloc(dest->data, grown);
  if (data == NULL) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  dest->pub.next_output_byte = data + dest->capacity;
  dest->pub.free_in_buffer = grown - dest->capacity;
  dest->data = data;
  dest->capacity = grown;
  return TRUE;
}

static void velk_memory_term(j_compress_ptr cinfo) {
  struct VelkMemoryDestination* dest = (struct VelkMemoryDestination*)cinfo->dest;
  dest->size = dest->capacity - dest->pub.free_in_buffer;
}

int velk_jpeg_memory_dest(j_compress_ptr cinfo, struct VelkMemoryDestination* dest) {
  dest->pub.init_destination = velk_memory_init;
  dest->pub.empty_output_buffer = velk_memory_empty;
  dest->pub.term_destination = velk_memory_term;
  dest->size = 0;
  cinfo->dest = &dest->pub;
  return 1;
}

void velk_memory_destination_free(struct VelkMemoryDestination* dest) {
  free(dest->data);
  dest->data = NULL;
  dest->capacity = 0;
  dest->size = 0;
}

/* jpeg_abort raises no errors. */
void velk_jpeg_abort_compress(j_compress_ptr cinfo) { jpeg_abort_compress(cinfo); }

static JDIMENSION velk_round_up(JDIMENSION value, int multiple) {
  return (value + (JDIMENSION)multiple - 1) / (JDIMENSION)multiple * (JDIMENSION)multiple;
}

/* The object's array access while it encodes from planes: the planes' rows
 * are pointers into the caller's blocks. libjpeg reads only the blocks inside
 * each component (it makes its own dummy blocks for the partial MCUs at the
 * edges), but the rows it asks for may reach into the MCU padding: rows below
 * the plane are a row of zero blocks, and the last row is a copy followed by
 * zero blocks, so that no read past a row's end leaves the memory. Any other
 * array goes to libjpeg's own access. */
static JBLOCKARRAY velk_plane_access(j_common_ptr cinfo, jvirt_barray_ptr ptr, JDIMENSION start_row,
                                     JDIMENSION num_rows, boolean writable) {
  struct VelkCoefficientPlanes* keep = (struct VelkCoefficientPlanes*)cinfo->client_data;
  int ci;
  JDIMENSION i;
  for (ci = 0; ci < keep->count; ci++) {
    struct VelkCoefficientPlane* plane = &keep->plane[ci];
    if (ptr != (jvirt_barray_ptr)(void*)plane) continue;
    if (writable || num_rows > MAX_SAMP_FACTOR) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    for (i = 0; i < num_rows; i++) {
      const JDIMENSION row = start_row + i;
      if (row + 1 < plane->height) {
        plane->rows[i] = (JBLOCKROW)(plane->blocks + (size_t)row * plane->width * DCTSIZE2);
      } else {
        plane->rows[i] = row + 1 == plane->height ? plane->last_row : plane->zero_row;
      }
    }
    return plane->rows;
  }
  return keep->libjpeg_access(cinfo, ptr, start_row, num_rows, writable);
}

int velk_jpeg_write_coefficient_planes(j_compress_ptr cinfo, const JCOEF* const* planes,
                                       const JDIMENSION* width_in_blocks, const JDIMENSION* height_in_blocks,
                                       struct VelkCoefficientPlanes* keep) {
  jvirt_barray_ptr* arrays;
  int ci;
  memset(keep, 0, sizeof *keep);
  VELK_GUARD(cinfo);
  if (cinfo->num_components < 1 || cinfo->num_components > MAX_COMPONENTS) {
    ERREXIT2(cinfo, JERR_COMPONENT_COUNT, cinfo->num_components, MAX_COMPONENTS);
  }
  /* libjpeg keeps the list until the compression ends: it lives in its pool. */
  arrays = (jvirt_barray_ptr*)(*cinfo->mem->alloc_small)((j_common_ptr)cinfo, JPOOL_IMAGE,
                                                         sizeof(jvirt_barray_ptr) * MAX_COMPONENTS);
  for (ci = 0; ci < cinfo->num_components; ci++) {
    const jpeg_component_info* comp = &cinfo->comp_info[ci];
    struct VelkCoefficientPlane* plane = &keep->plane[ci];
    /* Whole MCUs, however far libjpeg reaches into the padding. */
    const JDIMENSION padded = velk_round_up(width_in_blocks[ci], comp->h_samp_factor);
    const size_t rowBytes = (size_t)padded * sizeof(JBLOCK);
    if (width_in_blocks[ci] < 1 || height_in_blocks[ci] < 1) ERREXIT(cinfo, JERR_EMPTY_IMAGE);
    plane->blocks = planes[ci];
    plane->width = width_in_blocks[ci];
    plane->height = height_in_blocks[ci];
    plane->last_row = (JBLOCKROW)(*cinfo->mem->alloc_large)((j_common_ptr)cinfo, JPOOL_IMAGE, 2 * rowBytes);
    plane->zero_row = plane->last_row + padded;
    memset(plane->last_row, 0, 2 * rowBytes);
    memcpy(plane->last_row, planes[ci] + (size_t)(plane->height - 1) * plane->width * DCTSIZE2,
           (size_t)plane->width * sizeof(JBLOCK));
    arrays[ci] = (jvirt_barray_ptr)(void*)plane;
  }
  keep->count = cinfo->num_components;
  jpeg_write_coefficients(cinfo, arrays);
  /* The planes must be the components' own sizes. */
  for (ci = 0; ci < cinfo->num_components; ci++) {
    if (cinfo->comp_info[ci].width_in_blocks != width_in_blocks[ci] ||
        cinfo->comp_info[ci].height_in_blocks != height_in_blocks[ci]) {
      ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    }
  }
  keep->client_data = cinfo->client_data;
  keep->libjpeg_access = cinfo->mem->access_virt_barray;
  cinfo->client_data = keep;
  cinfo->mem->access_virt_barray = velk_plane_access;
  keep->installed = 1;
  return 1;
}

/* The table number a component of the current scan codes with; -1 for a DC
 * refinement scan, which has no table. */
static int velk_scan_table(j_compress_ptr cinfo, int i) {
  if (cinfo->Ss != 0) return cinfo->cur_comp_info[i]->ac_tbl_no;
  return cinfo->Ah == 0 ? cinfo->cur_comp_info[i]->dc_tbl_no : -1;
}

/* Whether the caller gave every table the current scan (number `scan` of the
 * script) codes with. */
static int velk_counts_cover_scan(j_compress_ptr cinfo, const struct VelkCoefficientPlanes* keep, int scan) {
  const jpeg_scan_info* info;
  int i;
  if (keep->counts == NULL || scan < 0 || scan >= keep->counted_scans || cinfo->scan_info == NULL) return 0;
  info = &cinfo->scan_info[scan];
  if (info->comps_in_scan != cinfo->comps_in_scan || info->Ss != cinfo->Ss || info->Se != cinfo->Se ||
      info->Ah != cinfo->Ah || info->Al != cinfo->Al) {
    return 0;
  }
  for (i = 0; i < cinfo->comps_in_scan; i++) {
    const int table = velk_scan_table(cinfo, i);
    if (table < 0 || table >= NUM_HUFF_TBLS || keep->counts[scan].table[table] == NULL) return 0;
  }
  return 1;
}

/* The counting pass of a scan whose counts were given codes nothing. */
static boolean velk_counted_encode_mcu(j_compress_ptr cinfo, JBLOCKROW* MCU_data) {
  (void)cinfo;
  (void)MCU_data;
  return TRUE;
}

/* The end of that pass: each table of the scan is built from the given
 * counts, once per table number, as libjpeg builds it from its own. */
static void velk_counted_finish_pass(j_compress_ptr cinfo) {
  const struct VelkCoefficientPlanes* keep = (const struct VelkCoefficientPlanes*)cinfo->client_data;
  const struct VelkScanCounts* counts = &keep->counts[keep->output_passes];
  boolean built[NUM_HUFF_TBLS] = {FALSE};
  long frequency[257];
  int i, s;
  for (i = 0; i < cinfo->comps_in_scan; i++) {
    const int table = velk_scan_table(cinfo, i);
    JHUFF_TBL** slot;
    if (table < 0 || built[table]) continue;
    slot = cinfo->Ss == 0 ? &cinfo->dc_huff_tbl_ptrs[table] : &cinfo->ac_huff_tbl_ptrs[table];
    if (*slot == NULL) *slot = jpeg_alloc_huff_table((j_common_ptr)cinfo);
    for (s = 0; s < 256; s++) frequency[s] = (long)counts->table[table][s];
    frequency[256] = 0;
    jpeg_gen_optimal_table(cinfo, *slot, frequency);
    built[table] = TRUE;
  }
}

/* libjpeg starts each scan's counting pass, then its output pass, through
 * here: a counting pass of a scan whose counts were given only builds its
 * tables. */
static void velk_counted_start_pass(j_compress_ptr cinfo, boolean gather_statistics) {
  struct VelkCoefficientPlanes* keep = (struct VelkCoefficientPlanes*)cinfo->client_data;
  keep->libjpeg_start_pass(cinfo, gather_statistics);
  if (!gather_statistics) {
    keep->output_passes++;
    return;
  }
  if (!velk_counts_cover_scan(cinfo, keep, keep->output_passes)) return;
  cinfo->entropy->encode_mcu = velk_counted_encode_mcu;
  cinfo->entropy->finish_pass = velk_counted_finish_pass;
}

int velk_jpeg_give_scan_counts(j_compress_ptr cinfo, struct VelkCoefficientPlanes* keep,
                               const struct VelkScanCounts* counts, int scans) {
  if (!keep->installed || cinfo->entropy == NULL || scans != cinfo->num_scans || counts == NULL) return 0;
  keep->counts = counts;
  keep->counted_scans = scans;
  keep->output_passes = 0;
  keep->libjpeg_start_pass = cinfo->entropy->start_pass;
  cinfo->entropy->start_pass = velk_counted_start_pass;
  return 1;
}

void velk_jpeg_end_coefficient_planes(j_compress_ptr cinfo, struct VelkCoefficientPlanes* keep) {
  if (!keep->installed) return;
  /* The entropy coder, wrapped or not, ended with the compression. */
  keep->counts = NULL;
  keep->counted_scans = 0;
  cinfo->mem->access_virt_barray = keep->libjpeg_access;
  cinfo->client_data = keep->client_data;
  keep->installed = 0;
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

int velk_jpeg_mem_dest(j_compress_ptr cinfo, unsigned char** buffer, unsigned long* size) {
  VELK_GUARD(cinfo);
  jpeg_mem_dest(cinfo, buffer, size);
  return 1;
}

int velk_jpeg_set_quality(j_compress_ptr cinfo, int quality, int force_baseline) {
  VELK_GUARD(cinfo);
  jpeg_set_quality(cinfo, quality, force_baseline ? TRUE : FALSE);
  return 1;
}

int velk_jpeg_mem_src(j_decompress_ptr cinfo, const unsigned char* data, unsigned long size) {
  VELK_GUARD(cinfo);
  jpeg_mem_src(cinfo, data, size);
  return 1;
}

int velk_jpeg_save_marker(j_decompress_ptr cinfo, int marker) {
  VELK_GUARD(cinfo);
  jpeg_save_markers(cinfo, marker, 0xFFFF);
  return 1;
}

int velk_jpeg_calc_output_dimensions(j_decompress_ptr cinfo) {
  VELK_GUARD(cinfo);
  jpeg_calc_output_dimensions(cinfo);
  return 1;
}
