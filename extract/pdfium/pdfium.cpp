// libpdfium.so: the page renderer of pdfium.h on poppler-glib and cairo.
#include "pdfium.h"

#include <cairo.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

// Draws PDF pages into cairo image surfaces through poppler-glib, behind plain C handles. A caller
// loads a document from memory, takes pages from it, creates a bitmap and renders a page into it;
// both render calls end in draw, which places, turns and scales the page. Pages and form
// environments point back to their document without holding a reference, so they must be closed
// before it. The document's count of open form environments decides whether an ordinary render
// leaves out widgets.
struct ovra_pdf_document {
  PopplerDocument* doc = nullptr;
  int forms = 0;  // open form environments: widgets are theirs to draw
};

struct ovra_pdf_page {
  PopplerPage* page = nullptr;
  ovra_pdf_document* owner = nullptr;
};

struct ovra_pdf_bitmap {
  cairo_surface_t* surface = nullptr;
};

struct ovra_pdf_form {
  ovra_pdf_document* owner = nullptr;
};

namespace {

// One value for the whole process. Loading a document sets it on success and on failure; loading a
// page sets it only when poppler returns no page.
unsigned long last_error = OVRA_PDF_ERR_SUCCESS;

// Cairo's image surfaces end at this side.
constexpr int max_side = 32767;

unsigned long error_code(const GError* error) {
  // GError codes are unique only within their domain, so the domain is checked before the code is
  // read.
  if (!error || error->domain != POPPLER_ERROR) return OVRA_PDF_ERR_UNKNOWN;
  switch (error->code) {
    case POPPLER_ERROR_ENCRYPTED:
      return OVRA_PDF_ERR_PASSWORD;
    case POPPLER_ERROR_OPEN_FILE:
      return OVRA_PDF_ERR_FILE;
    case POPPLER_ERROR_INVALID:
    case POPPLER_ERROR_BAD_CATALOG:
    case POPPLER_ERROR_DAMAGED:
      return OVRA_PDF_ERR_FORMAT;
    default:
      return OVRA_PDF_ERR_UNKNOWN;
  }
}

// Cairo's ARGB32 is a native-endian 0xAARRGGBB word: B, G, R, A in memory on the little-endian
// machines this runs on. The reverse byte order swaps R and B inside the given rectangle.
void swap_red_blue(ovra_pdf_bitmap* bitmap, int x0, int y0, int w, int h) {
  // Cairo must finish pending drawing before its pixels are touched directly, and must be told
  // afterwards that they changed.
  cairo_surface_flush(bitmap->surface);
  unsigned char* data = cairo_image_surface_get_data(bitmap->surface);
  const int stride = cairo_image_surface_get_stride(bitmap->surface);
  const int bw = cairo_image_surface_get_width(bitmap->surface);
  const int bh = cairo_image_surface_get_height(bitmap->surface);
  // The far edges come from the start before it is clamped: x0 = -10 with w = 50 covers columns 0
  // to 39, not 0 to 49.
  const int x1 = std::min(bw, x0 + w), y1 = std::min(bh, y0 + h);
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  for (int y = y0; y < y1; ++y) {
    unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = x0; x < x1; ++x) std::swap(row[4 * x], row[4 * x + 2]);
  }
  cairo_surface_mark_dirty(bitmap->surface);
}

void draw(ovra_pdf_bitmap* bitmap, ovra_pdf_page* page, int start_x, int start_y, int size_x, int size_y, int rotate,
          int flags, PopplerRenderAnnotsFlags annots) {
  if (!bitmap || !page || size_x <= 0 || size_y <= 0) return;
  const bool reversed = (flags & OVRA_PDF_REVERSE_BYTE_ORDER) != 0;
  // Cairo reads and blends only its own byte order, so pixels already in the bitmap are turned to
  // that order first and turned back after drawing.
  if (reversed) swap_red_blue(bitmap, start_x, start_y, size_x, size_y);
  double w = 0, h = 0;
  poppler_page_get_size(page->page, &w, &h);
  if (w > 0 && h > 0) {
    cairo_t* cr = cairo_create(bitmap->surface);
    // The clip keeps drawing inside the rectangle that the two swaps cover; a pixel painted
    // outside it would keep the wrong byte order.
    cairo_rectangle(cr, start_x, start_y, size_x, size_y);
    cairo_clip(cr);
    const double x = start_x, y = start_y, sx = size_x, sy = size_y;
    // The remainder of a negative number is negative in C++, hence the second step: rotate = -1
    // gives -1, then 3, a quarter turn anticlockwise.
    switch (((rotate % 4) + 4) % 4) {
      // With y pointing down, a positive angle turns clockwise. The page's origin goes to the top
      // right corner and its width runs down the target, so w is scaled to sy and h to sx. A 600
      // by 800 page drawn at 0, 0 in 800 by 600 has scale 1: its corner (600, 0) lands on (800,
      // 600) and (0, 800) on (0, 0).
      case 1:
        cairo_translate(cr, x + sx, y);
        cairo_rotate(cr, M_PI / 2);
        cairo_scale(cr, sy / w, sx / h);
        break;
      case 2:
        cairo_translate(cr, x + sx, y + sy);
        cairo_rotate(cr, M_PI);
        cairo_scale(cr, sx / w, sy / h);
        break;
      case 3:
        cairo_translate(cr, x, y + sy);
        cairo_rotate(cr, -M_PI / 2);
        cairo_scale(cr, sy / w, sx / h);
        break;
      default:
        cairo_translate(cr, x, y);
        cairo_scale(cr, sx / w, sy / h);
        break;
    }
    poppler_page_render_full(page->page, cr, FALSE, annots);
    cairo_destroy(cr);
    cairo_surface_flush(bitmap->surface);
  }
  // This stands outside the size test, so the byte order is restored even when the page has no
  // area and nothing was drawn.
  if (reversed) swap_red_blue(bitmap, start_x, start_y, size_x, size_y);
}

}  // namespace

extern "C" {

void FPDF_InitLibrary(void) { last_error = OVRA_PDF_ERR_SUCCESS; }

void FPDF_DestroyLibrary(void) { last_error = OVRA_PDF_ERR_SUCCESS; }

unsigned long FPDF_GetLastError(void) { return last_error; }

FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data, size_t size, const char* password) {
  auto* out = new (std::nothrow) ovra_pdf_document;
  if (!out) {
    last_error = OVRA_PDF_ERR_UNKNOWN;
    return nullptr;
  }
  // The bytes are wrapped, not copied. Null data becomes an empty block whatever size says.
  GBytes* bytes = g_bytes_new_static(data ? data : "", data ? size : 0);
  GError* error = nullptr;
  out->doc = poppler_document_new_from_bytes(bytes, password, &error);
  g_bytes_unref(bytes);  // the document keeps its own reference
  if (!out->doc) {
    last_error = error_code(error);
    if (error) g_error_free(error);
    delete out;
    return nullptr;
  }
  last_error = OVRA_PDF_ERR_SUCCESS;
  return out;
}

void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  if (!document) return;
  g_object_unref(document->doc);
  delete document;
}

int FPDF_GetPageCount(FPDF_DOCUMENT document) { return document ? poppler_document_get_n_pages(document->doc) : 0; }

// Loads pages in order until one has a form field, so a document without fields costs a load of
// every page.
int FPDF_GetFormType(FPDF_DOCUMENT document) {
  if (!document) return OVRA_PDF_FORMTYPE_NONE;
  const int n = poppler_document_get_n_pages(document->doc);
  for (int i = 0; i < n; ++i) {
    PopplerPage* page = poppler_document_get_page(document->doc, i);
    if (!page) continue;
    GList* fields = poppler_page_get_form_field_mapping(page);
    // Noted before the list is freed; list and page are both released before the early return.
    const bool has_field = fields != nullptr;
    poppler_page_free_form_field_mapping(fields);
    g_object_unref(page);
    if (has_field) return OVRA_PDF_FORMTYPE_ACRO_FORM;
  }
  return OVRA_PDF_FORMTYPE_NONE;
}

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index) {
  if (!document || page_index < 0) return nullptr;
  PopplerPage* page = poppler_document_get_page(document->doc, page_index);
  if (!page) {
    last_error = OVRA_PDF_ERR_PAGE;
    return nullptr;
  }
  // The handle takes over the reference poppler returned. If the handle cannot be allocated, that
  // reference is dropped here.
  auto* out = new (std::nothrow) ovra_pdf_page{page, document};
  if (!out) g_object_unref(page);
  return out;
}

void FPDF_ClosePage(FPDF_PAGE page) {
  if (!page) return;
  g_object_unref(page->page);
  delete page;
}

float FPDF_GetPageWidthF(FPDF_PAGE page) {
  double w = 0, h = 0;
  if (page) poppler_page_get_size(page->page, &w, &h);
  return static_cast<float>(w);
}

float FPDF_GetPageHeightF(FPDF_PAGE page) {
  double w = 0, h = 0;
  if (page) poppler_page_get_size(page->page, &w, &h);
  return static_cast<float>(h);
}

FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  if (width <= 0 || height <= 0 || width > max_side || height > max_side || format != OVRA_PDF_BITMAP_BGRA)
    return nullptr;
  cairo_surface_t* surface = nullptr;
  if (first_scan) {
    // Caller memory needs rows of at least four bytes a pixel, so width 100 needs a stride of 400
    // or more. The bitmap does not own this memory, which must outlive it.
    if (stride < cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width)) return nullptr;
    surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(first_scan), CAIRO_FORMAT_ARGB32, width,
                                                  height, stride);
  } else {
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  }
  // Cairo reports failure through an error surface rather than null, so the status has to be
  // asked; this also catches a stride cairo does not accept.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  auto* out = new (std::nothrow) ovra_pdf_bitmap{surface};
  if (!out) cairo_surface_destroy(surface);
  return out;
}

void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  if (!bitmap) return;
  cairo_surface_destroy(bitmap->surface);
  delete bitmap;
}

// Overwrites the part of the rectangle inside the bitmap without blending, so a translucent colour
// replaces what was there. A rectangle wholly outside, or with no positive width or height,
// returns 0.
int FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height, unsigned long color) {
  if (!bitmap) return 0;
  cairo_surface_flush(bitmap->surface);
  unsigned char* data = cairo_image_surface_get_data(bitmap->surface);
  const int stride = cairo_image_surface_get_stride(bitmap->surface);
  const int bw = cairo_image_surface_get_width(bitmap->surface);
  const int bh = cairo_image_surface_get_height(bitmap->surface);
  const long x0 = std::max(0, left), y0 = std::max(0, top);
  // The sum is taken as long, so where long is wider than int a large left plus width cannot
  // overflow.
  const long x1 = std::min<long>(bw, static_cast<long>(left) + width);
  const long y1 = std::min<long>(bh, static_cast<long>(top) + height);
  if (x0 >= x1 || y0 >= y1) return 0;
  // Cairo keeps colour premultiplied by alpha.
  const std::uint32_t a = (color >> 24) & 0xff;
  // Adding 127 rounds to the nearest value. Colour 0x80FF0000 has alpha 128, so red becomes (255 *
  // 128 + 127) / 255 = 128 and the stored word is 0x80800000.
  auto premultiply = [a](std::uint32_t c) { return (c * a + 127) / 255; };
  const std::uint32_t word = (a << 24) | (premultiply((color >> 16) & 0xff) << 16) |
                             (premultiply((color >> 8) & 0xff) << 8) | premultiply(color & 0xff);
  for (long y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (long x = x0; x < x1; ++x) row[x] = word;
  }
  cairo_surface_mark_dirty(bitmap->surface);
  return 1;
}

void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
  if (!bitmap) return nullptr;
  // Flushed so that the caller sees finished pixels. The pointer belongs to the surface, or to the
  // caller's own memory, and is not to be freed through this handle.
  cairo_surface_flush(bitmap->surface);
  return cairo_image_surface_get_data(bitmap->surface);
}

int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) { return bitmap ? cairo_image_surface_get_width(bitmap->surface) : 0; }
int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) { return bitmap ? cairo_image_surface_get_height(bitmap->surface) : 0; }
int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) { return bitmap ? cairo_image_surface_get_stride(bitmap->surface) : 0; }
int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) { return bitmap ? OVRA_PDF_BITMAP_BGRA : 0; }

void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y,
                           int rotate, int flags) {
  PopplerRenderAnnotsFlags annots = POPPLER_RENDER_ANNOTS_NONE;
  if (page && (flags & OVRA_PDF_RENDER_ANNOT)) {
    annots = POPPLER_RENDER_ANNOTS_ALL;
    // Any open form environment on the document takes widgets out of this render, whichever page
    // is drawn; other annotations stay.
    if (page->owner->forms > 0)
      annots = static_cast<PopplerRenderAnnotsFlags>(POPPLER_RENDER_ANNOTS_ALL & ~POPPLER_RENDER_ANNOTS_WIDGET);
  }
  draw(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags, annots);
}

FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document, FPDF_FORMFILLINFO*) {
  if (!document) return nullptr;
  auto* out = new (std::nothrow) ovra_pdf_form{document};
  // Counted only once the handle exists, so each increment has a handle whose exit call undoes it.
  if (out) ++document->forms;
  return out;
}

void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE form) {
  if (!form) return;
  --form->owner->forms;
  delete form;
}

// The test build also makes a copy without this one function, to show how a library that lacks a
// function is refused.
#ifndef OVRA_PDFIUM_WITHOUT_FFLDRAW
void FPDF_FFLDraw(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                  int size_y, int rotate, int flags) {
  // Page and form must come from the same document handle; otherwise nothing is drawn and no error
  // is set.
  if (!form || !page || page->owner != form->owner) return;
  draw(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags, POPPLER_RENDER_ANNOTS_WIDGET);
}
#endif

}  // extern "C"
