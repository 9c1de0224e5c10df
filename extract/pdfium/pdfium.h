/* The page renderer that the extension loads at run time as libpdfium.so: documents, pages, BGRA
 * bitmaps and form drawing, by the exported function names the extension's binding resolves.
 * Built on poppler-glib and cairo. Not safe for concurrent use: callers serialise every call. */
#ifndef OVRA_PDFIUM_H
#define OVRA_PDFIUM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVRA_PDFIUM_EXPORT __attribute__((visibility("default")))

typedef struct ovra_pdf_document* FPDF_DOCUMENT;
typedef struct ovra_pdf_page* FPDF_PAGE;
typedef struct ovra_pdf_bitmap* FPDF_BITMAP;
typedef struct ovra_pdf_form* FPDF_FORMHANDLE;

/* What a caller hands to the form environment; no callback is used, so only the version is read. */
typedef struct {
  int version;
} FPDF_FORMFILLINFO;

/* FPDF_GetLastError codes. */
enum {
  OVRA_PDF_ERR_SUCCESS = 0,
  OVRA_PDF_ERR_UNKNOWN = 1,
  OVRA_PDF_ERR_FILE = 2,
  OVRA_PDF_ERR_FORMAT = 3,
  OVRA_PDF_ERR_PASSWORD = 4,
  OVRA_PDF_ERR_SECURITY = 5,
  OVRA_PDF_ERR_PAGE = 6
};

/* Bitmap formats: only 32-bit B, G, R, A in memory order is made. */
enum { OVRA_PDF_BITMAP_BGRA = 4 };

/* Render flags. */
enum {
  OVRA_PDF_RENDER_ANNOT = 0x01,      /* annotations (widgets only when no form environment draws them) */
  OVRA_PDF_REVERSE_BYTE_ORDER = 0x10 /* the bitmap holds R, G, B, A */
};

/* FPDF_GetFormType results. */
enum { OVRA_PDF_FORMTYPE_NONE = 0, OVRA_PDF_FORMTYPE_ACRO_FORM = 1 };

OVRA_PDFIUM_EXPORT void FPDF_InitLibrary(void);
OVRA_PDFIUM_EXPORT void FPDF_DestroyLibrary(void);
OVRA_PDFIUM_EXPORT unsigned long FPDF_GetLastError(void);

/* The bytes are read in place and must outlive the document. NULL on failure (see FPDF_GetLastError). */
OVRA_PDFIUM_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data, size_t size, const char* password);
OVRA_PDFIUM_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document);
OVRA_PDFIUM_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document);
/* OVRA_PDF_FORMTYPE_ACRO_FORM when a page has a form field. */
OVRA_PDFIUM_EXPORT int FPDF_GetFormType(FPDF_DOCUMENT document);

/* NULL when the page cannot be created. */
OVRA_PDFIUM_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
OVRA_PDFIUM_EXPORT void FPDF_ClosePage(FPDF_PAGE page);
/* The page's size in points, its rotation applied. */
OVRA_PDFIUM_EXPORT float FPDF_GetPageWidthF(FPDF_PAGE page);
OVRA_PDFIUM_EXPORT float FPDF_GetPageHeightF(FPDF_PAGE page);

/* NULL for a side of 0 or less, a side the renderer cannot draw (over 32767), a format other than
 * BGRA, or no memory. `first_scan` (with `stride`) is caller memory to draw into; NULL allocates. */
OVRA_PDFIUM_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride);
OVRA_PDFIUM_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap);
/* `color` is 0xAARRGGBB. Returns 0 when nothing could be filled. */
OVRA_PDFIUM_EXPORT int FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                           unsigned long color);
OVRA_PDFIUM_EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
OVRA_PDFIUM_EXPORT int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
OVRA_PDFIUM_EXPORT int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
OVRA_PDFIUM_EXPORT int FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
OVRA_PDFIUM_EXPORT int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap);

/* Draws the page scaled to size_x by size_y at (start_x, start_y), turned `rotate` quarter turns
 * clockwise. */
OVRA_PDFIUM_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                                              int size_x, int size_y, int rotate, int flags);

/* A form environment makes FPDF_RenderPageBitmap leave widgets to FPDF_FFLDraw. */
OVRA_PDFIUM_EXPORT FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                                   FPDF_FORMFILLINFO* info);
OVRA_PDFIUM_EXPORT void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE form);
/* Draws the page's form fields (widget annotations) as FPDF_RenderPageBitmap places the page. */
OVRA_PDFIUM_EXPORT void FPDF_FFLDraw(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                                     int start_y, int size_x, int size_y, int rotate, int flags);

#ifdef __cplusplus
}
#endif

#endif
