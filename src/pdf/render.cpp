// render_pdf_to_images: the call into the sandbox process, and what runs there: the binding to
// libpdfium.so, the page walk and the PNG and JPEG encoders.
#include "pdf/render.hpp"

#include "common/json/text.hpp"
#include "common/text/utf8.hpp"
#include "options.hpp"
#include "extract/pdfium/pdfium.h"
#include "model/image/image.hpp"
#include "model/tensor/ggml_runtime.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <limits>
#include <map>
#include <mutex>

namespace ovra {
namespace {

// --- the binding ---------------------------------------------------------------------------------

// The renderer is not safe for concurrent use: every call into it holds this.
std::mutex pdfium_mutex;

// The lock covers this one call and is released before the result is used. The mutex is not
// recursive, so f must not lead back into locked(), and a Handle must not be destroyed while the
// mutex is held, since its destructor comes through here.
template <class F, class... A>
auto locked(F* f, A... args) {
  std::lock_guard lock(pdfium_mutex);
  return f(args...);
}

// One list, expanded twice: into the members of Api and into the symbol lookups of Library::open.
// A function added here is declared and resolved by that alone, provided pdfium.h declares it.
#define OVRA_PDFIUM_FUNCTIONS(X)                                                                                    \
  X(FPDF_InitLibrary) X(FPDF_DestroyLibrary) X(FPDF_GetLastError) X(FPDF_LoadMemDocument64) X(FPDF_CloseDocument) \
  X(FPDF_GetPageCount) X(FPDF_GetFormType) X(FPDF_LoadPage) X(FPDF_ClosePage) X(FPDF_GetPageWidthF)                \
  X(FPDF_GetPageHeightF) X(FPDFBitmap_CreateEx) X(FPDFBitmap_Destroy) X(FPDFBitmap_FillRect)                       \
  X(FPDFBitmap_GetBuffer) X(FPDFBitmap_GetWidth) X(FPDFBitmap_GetHeight) X(FPDFBitmap_GetStride)                   \
  X(FPDFBitmap_GetFormat) X(FPDF_RenderPageBitmap) X(FPDFDOC_InitFormFillEnvironment)                             \
  X(FPDFDOC_ExitFormFillEnvironment) X(FPDF_FFLDraw)

// Each member has the name of its library function and takes its type from the header. decltype
// does not evaluate its operand, so this creates no link-time reference to the library.
struct Api {
#define OVRA_PDFIUM_MEMBER(name) decltype(&::name) name = nullptr;
  OVRA_PDFIUM_FUNCTIONS(OVRA_PDFIUM_MEMBER)
#undef OVRA_PDFIUM_MEMBER
};

// Why a rendering failed: the binding (the library could not be opened or lacks a function) or the
// document.
struct Failure {
  // Becomes the letter 'B' or 'R' that starts the error frame in render_job, and from there the
  // choice between CreatePipeline and PdfRenderError in render_pdf_to_images.
  bool binding = false;
  std::string text;
};

Failure binding_error(std::string text) { return {true, std::move(text)}; }
Failure render_error(std::string text) { return {false, std::move(text)}; }

// The opened and initialised library. It is opened once and never closed: poppler-glib registers
// GObject types that outlive an unload of it (libgobject stays loaded through libvips), and the next
// document would use them.
class Library {
 public:
  // Successes are remembered per path and the returned pointer stays valid for the life of the
  // process. Failures are not remembered, so a later call tries again. Lock order is opened_mutex
  // first, then pdfium_mutex.
  static std::expected<const Library*, Failure> open(const std::string& path) {
    static std::mutex opened_mutex;
    static std::map<std::string, const Library*> opened;
    std::lock_guard opened_lock(opened_mutex);
    if (auto it = opened.find(path); it != opened.end()) return it->second;
    std::unique_ptr<Library> lib(new Library);
    {
      std::lock_guard lock(pdfium_mutex);
      // Drops any older loader error, so that the text read after a failure belongs to this
      // dlopen.
      dlerror();
      lib->handle_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
      if (!lib->handle_) {
        const char* why = dlerror();
        return std::unexpected(binding_error(why ? why : std::format("{}: could not be opened", path)));
      }
      // Holds the first failed lookup. The expansions after it then do nothing, so the message
      // names the first missing function in list order.
      std::string missing;
#define OVRA_PDFIUM_RESOLVE(name)                                                                 \
  if (missing.empty()) {                                                                          \
    dlerror();                                                                                    \
    lib->api_.name = reinterpret_cast<decltype(&::name)>(dlsym(lib->handle_, #name));            \
    if (!lib->api_.name) {                                                                        \
      const char* why = dlerror();                                                                \
      missing = why ? std::string(why) : std::format("{}: undefined symbol: {}", path, #name);    \
    }                                                                                             \
  }
      OVRA_PDFIUM_FUNCTIONS(OVRA_PDFIUM_RESOLVE)
#undef OVRA_PDFIUM_RESOLVE
      if (!missing.empty()) return std::unexpected(binding_error(missing));
      // Runs once per opened path, after every function has resolved and before the library is
      // entered in the map, so no caller gets an Api that is not initialised.
      lib->api_.FPDF_InitLibrary();
    }
    return opened[path] = lib.release();
  }

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const Api& api() const noexcept { return api_; }

 private:
  Library() = default;
  void* handle_ = nullptr;
  Api api_;
};

// A handle of the library closed by `close` when the holder goes.
template <class H>
class Handle {
 public:
  Handle() = default;
  // A null h is allowed: the holder then tests false and closes nothing, which is how a failed
  // load is noticed.
  Handle(H h, void (*close)(H)) : h_(h), close_(close) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)), close_(o.close_) {}
  // Swapping hands the old handle to the source, which closes it when it is destroyed. For a
  // temporary that is the end of the assigning statement.
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h_, o.h_);
    std::swap(close_, o.close_);
    return *this;
  }
  // Takes pdfium_mutex through locked(). Holders in one scope close in reverse order of
  // declaration, so in render_pages the bitmap goes before its page, and the document last.
  ~Handle() {
    if (h_) locked(close_, h_);
  }
  H get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }

 private:
  H h_ = nullptr;
  void (*close_)(H) = nullptr;
};

std::string load_error_text(unsigned long code) {
  switch (code) {
    case OVRA_PDF_ERR_FILE:
      return "the file could not be opened";
    case OVRA_PDF_ERR_FORMAT:
      return "the data is not a PDF document or is damaged";
    case OVRA_PDF_ERR_PASSWORD:
      return "the document needs a password";
    case OVRA_PDF_ERR_SECURITY:
      return "the document's security scheme is not supported";
    case OVRA_PDF_ERR_PAGE:
      return "the page could not be loaded";
    default:
      return std::format("unknown error (code {})", code);
  }
}

// --- the encoders -------------------------------------------------------------------------------

std::string take_vips_error() {
  // libvips appends its messages to one buffer, so it is cleared once read; otherwise the next
  // failure would repeat this text.
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown error" : text;
}

}  // namespace

// The error is the bare reason; render_pages puts "PNG encoding error: " before it.
std::expected<std::string, std::string> encode_png(const std::uint8_t* rgba, std::int32_t width,
                                                   std::int32_t height) {
  if (auto started = model::image::ensure_vips(); !started) return std::unexpected(started.error().message());
  // Must come before the size is computed: a negative side cast to size_t would become a huge
  // length.
  if (width <= 0 || height <= 0) return std::unexpected(std::format("an image of {} x {} pixels", width, height));
  model::tensor::AllSignalsBlocked blocked;
  // The image refers to the caller's pixels without copying them, so rgba must stay valid until
  // the save is done. The cast comes first to make the product 64-bit: 30000 x 30000 x 4 is
  // 3,600,000,000, more than an int holds.
  VipsImage* image = vips_image_new_from_memory(rgba, static_cast<std::size_t>(width) * height * 4, width, height, 4,
                                                VIPS_FORMAT_UCHAR);
  if (!image) return std::unexpected(take_vips_error());
  void* buffer = nullptr;
  std::size_t length = 0;
  const int rc = vips_pngsave_buffer(image, &buffer, &length, nullptr);
  // Released before rc is looked at, so the failing path does not leak the image.
  g_object_unref(image);
  if (rc != 0) return std::unexpected(take_vips_error());
  // The buffer was allocated by GLib and has to go back through g_free, so the bytes are copied
  // into a string first.
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

json::Value Pdf2ImageConfig::to_json() const { return json::to_value(*this); }

// At 300 dpi the scale is about 4.1667, so a side of 612 points gives 2550 pixels and one of 595
// points gives 2479.17, rounded to 2479.
std::int32_t page_pixels(float points, float scale) noexcept {
  const float product = points * scale;
  const float rounded = std::round(product);  // halves away from zero
  // Written as a negation so that NaN, for which every ordered comparison is false, also lands
  // here. The resulting maximum is then refused by the side limit in render_pages. The bound is
  // 2^31 because a float cannot hold 2^31 - 1 exactly.
  if (!(rounded < 2147483648.0f)) return std::numeric_limits<std::int32_t>::max();
  if (rounded < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

std::optional<std::string> find_extension_dir() {
  Dl_info info{};
  // dladdr looks up the loaded file containing this function's own address; it returns 0 when it
  // finds none.
  if (dladdr(reinterpret_cast<void*>(&find_extension_dir), &info) == 0 || !info.dli_fname) return std::nullopt;
  const std::string_view name(info.dli_fname);
  if (name.empty() || text::find_invalid_utf8(name)) return std::nullopt;
  const std::filesystem::path parent = std::filesystem::path(name).parent_path();
  // A file name without a directory part, such as "x.so", has no parent and gives no answer.
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

// An OVRA_PDFIUM_DIR that is set but empty counts as unset. A non-empty one is taken without
// checking that the file exists, so a wrong directory shows up only when Library::open fails.
std::string pdfium_library_path() {
  std::string dir = "/usr/lib/pdfium/";
  if (auto env = text::env_utf8("OVRA_PDFIUM_DIR"); env && !env->empty()) {
    dir = *env;
  } else if (auto ext = find_extension_dir()) {
    // The first directory that has the file wins, so a copy in ovra/ hides one beside the
    // extension.
    for (const auto& candidate : {std::filesystem::path(*ext) / "ovra", std::filesystem::path(*ext)}) {
      struct stat st;
      if (::stat((candidate / "libpdfium.so").c_str(), &st) == 0) {
        dir = candidate.string();
        break;
      }
    }
  }
  return (std::filesystem::path(dir) / "libpdfium.so").string();
}

namespace {

// The pages in this process, each file handed to `sink` as soon as it is made.
std::expected<void, Failure> render_pages(std::span<const std::uint8_t> bytes, const Pdf2ImageConfig& config,
                                          const std::string& library_path,
                                          const std::function<bool(std::string&&)>& sink) {
  auto library = Library::open(library_path);
  if (!library) return std::unexpected(std::move(library.error()));
  const Api& api = (*library)->api();

  // The library reads from these bytes for as long as the document is open, without a copy of its
  // own, so the caller's buffer must outlive this holder.
  Handle<FPDF_DOCUMENT> document(locked(api.FPDF_LoadMemDocument64, static_cast<const void*>(bytes.data()),
                                        bytes.size(), static_cast<const char*>(nullptr)),
                                 api.FPDF_CloseDocument);
  if (!document) return std::unexpected(render_error(load_error_text(locked(api.FPDF_GetLastError))));
  Handle<FPDF_FORMHANDLE> form;
  if (locked(api.FPDF_GetFormType, document.get()) != OVRA_PDF_FORMTYPE_NONE) {
    FPDF_FORMFILLINFO info{2};
    form = Handle<FPDF_FORMHANDLE>(locked(api.FPDFDOC_InitFormFillEnvironment, document.get(), &info),
                                   api.FPDFDOC_ExitFormFillEnvironment);
  }

  const int count = locked(api.FPDF_GetPageCount, document.get());
  // A count of zero or less leaves no pages to walk, and the result is then empty, not an error.
  const std::uint64_t n = count > 0 ? static_cast<std::uint64_t>(count) : 0;
  // Page numbers count from 1, and a first_page of 0 is treated as 1. With 10 pages, first_page 3,
  // last_page 20 and max_pages 4, start is 3 and end is 10; pages 3 to 6 are made and the walk
  // stops at 7.
  const std::uint64_t start = std::max<std::uint64_t>(config.first_page.value_or(1), 1);
  const std::uint64_t end = config.last_page ? std::min<std::uint64_t>(*config.last_page, n) : n;
  // Page sizes are in points, 72 to the inch.
  const float scale = static_cast<float>(config.dpi) / 72.0f;
  // The reversed byte order makes the bitmap, created as BGRA, hold its bytes as RGBA, the layout
  // the encoders take.
  const int flags = OVRA_PDF_REVERSE_BYTE_ORDER | (config.render_annotations ? OVRA_PDF_RENDER_ANNOT : 0);

  std::uint64_t made = 0;
  for (std::uint64_t p = 1; p <= n && p <= end; ++p) {
    // Pages before start are loaded as well, though not drawn. The first page that does not load,
    // selected or not, ends the walk, and the files made so far stand. The library's index counts
    // from 0, hence p - 1.
    Handle<FPDF_PAGE> page(locked(api.FPDF_LoadPage, document.get(), static_cast<int>(p - 1)), api.FPDF_ClosePage);
    if (!page) break;
    if (p < start) continue;
    // Tested before the page is drawn, so max_pages 0 makes no file.
    if (config.max_pages && made >= *config.max_pages) break;

    const std::int32_t w = page_pixels(locked(api.FPDF_GetPageWidthF, page.get()), scale);
    const std::int32_t h = page_pixels(locked(api.FPDF_GetPageHeightF, page.get()), scale);
    // Both tests are needed: 32767 x 32767 passes the side limit but is 1,073,676,289 pixels,
    // while 16384 x 16384 is exactly the limit and is allowed. Sides of zero or less skip the
    // product, since a negative one would wrap when cast to unsigned.
    if (w > max_page_side || h > max_page_side ||
        (w > 0 && h > 0 && static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > max_page_pixels))
      return std::unexpected(render_error(std::format(
          "Rendering error: page {} would be {} x {} pixels, over the limit of {} pixels", p, w, h, max_page_pixels)));
    // With a null buffer and a stride of 0 the library allocates the pixels itself and frees them
    // with the bitmap.
    Handle<FPDF_BITMAP> bitmap(locked(api.FPDFBitmap_CreateEx, w, h, static_cast<int>(OVRA_PDF_BITMAP_BGRA),
                                      static_cast<void*>(nullptr), 0),
                               api.FPDFBitmap_Destroy);
    if (!bitmap)
      return std::unexpected(
          render_error(std::format("Rendering error: a bitmap of {} x {} pixels could not be created", w, h)));
    // Opaque white, so that parts of a page that paint nothing come out as paper. All four bytes
    // are equal, so the byte order does not matter here.
    if (!locked(api.FPDFBitmap_FillRect, bitmap.get(), 0, 0, w, h, 0xFFFFFFFFul))
      return std::unexpected(render_error("Rendering error: the bitmap could not be filled"));
    locked(api.FPDF_RenderPageBitmap, bitmap.get(), page.get(), 0, 0, w, h, 0, flags);
    if (form) locked(api.FPDF_FFLDraw, form.get(), bitmap.get(), page.get(), 0, 0, w, h, 0, OVRA_PDF_REVERSE_BYTE_ORDER);

    // Points into the bitmap's own memory, so it may be used only while `bitmap` lives, which is
    // until the end of this loop pass.
    const auto* buffer = static_cast<const std::uint8_t*>(locked(api.FPDFBitmap_GetBuffer, bitmap.get()));
    const int bw = locked(api.FPDFBitmap_GetWidth, bitmap.get());
    const int bh = locked(api.FPDFBitmap_GetHeight, bitmap.get());
    const int stride = locked(api.FPDFBitmap_GetStride, bitmap.get());
    const int format = locked(api.FPDFBitmap_GetFormat, bitmap.get());
    // The copying and encoding below index by w and h, so a smaller bitmap or a shorter row would
    // make them read past the buffer.
    if (!buffer || bw != w || bh != h || format != OVRA_PDF_BITMAP_BGRA || stride < w * 4)
      return std::unexpected(render_error("Rendering error: the bitmap is not the 32-bit image that was asked for"));
    // Rows are packed whenever the stride is exactly four bytes a pixel, as the renderer makes them.
    std::vector<std::uint8_t> packed;
    const std::uint8_t* rgba = buffer;
    // Drops the padding at the end of each row. With w = 3 and a stride of 16, row 1 is copied
    // from offset 16 to offset 12.
    if (stride != w * 4) {
      packed.resize(static_cast<std::size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y)
        std::memcpy(packed.data() + static_cast<std::size_t>(y) * w * 4, buffer + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(w) * 4);
      rgba = packed.data();
    }
    if (config.format == OutputFormat::Png) {
      auto png = encode_png(rgba, w, h);
      if (!png) return std::unexpected(render_error("PNG encoding error: " + png.error()));
      // A sink that answers false ends the walk without a Failure. `made` counts only files that
      // the sink accepted.
      if (!sink(std::move(*png))) return {};
      ++made;
    } else {
      auto jpeg = encode_jpeg(rgba, w, h);
      if (!jpeg) return std::unexpected(render_error("JPEG encoding error: " + jpeg.error()));
      if (!sink(std::move(*jpeg))) return {};
      ++made;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, OVRAError> render_pdf_to_images(std::span<const std::uint8_t> bytes,
                                                                        const Pdf2ImageConfig& config,
                                                                        const sandbox::CancelCheck& canceled) {
  sandbox::Request request;
  request.job = "pdf-render";
  // The order is what render_job expects: args[0] the path, args[1] the options. The path is
  // worked out here, so it is this process's environment and extension directory that count.
  request.args = {pdfium_library_path(), config.to_json().dump()};
  request.environment = {"VIPS_DISC_THRESHOLD=1024g"};  // no file: the sandbox writes none
  request.input.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto answer = sandbox::run(request, canceled);
  if (!answer)
    return std::unexpected(error::PdfRenderError{"the PDF could not be rendered: " + answer.error().describe("renderer")});
  std::vector<std::string> images;
  // Frames are taken in the order they came, which is page order. An error frame discards the
  // images collected before it, so the caller gets either the images or an error, never both.
  for (auto& frame : answer->frames) {
    if (frame.tag == 'I') {
      images.push_back(std::move(frame.bytes));
    } else if (frame.tag == sandbox::tag_error && !frame.bytes.empty()) {
      // The first byte is the kind and the rest the message: "Rthe page could not be loaded"
      // becomes a PdfRenderError with the text after the R.
      std::string text = frame.bytes.substr(1);
      if (frame.bytes[0] == 'B') return std::unexpected(error::CreatePipeline{"pdf_to_images", std::move(text)});
      return std::unexpected(error::PdfRenderError{std::move(text)});
    }
  }
  return images;
}

// Bad arguments return 64 before any frame is written. A failed rendering is reported through an
// error frame and still returns 0; 71 means that this frame could not be written.
int render_job(const std::vector<std::string>& args, std::string_view input,
               const std::function<bool(std::string_view)>& write) {
  if (args.size() != 2) return 64;
  auto options = json::parse(args[1]);
  if (!options) return 64;
  auto config = strict_from_value<Pdf2ImageConfig>(*options);
  if (!config) return 64;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  // Each file goes out as its own frame as soon as it is encoded, so this process does not gather
  // the whole document's images.
  auto done = render_pages(bytes, *config, args[0],
                           [&](std::string&& file) { return write(sandbox::encode_frame('I', file)); });
  if (!done) {
    const Failure& f = done.error();
    if (!write(sandbox::encode_frame(sandbox::tag_error, std::string(1, f.binding ? 'B' : 'R') + f.text))) return 71;
  }
  return 0;
}

}  // namespace ovra

namespace ovra::json {
namespace {

// The position is the enum's value, and read and write both cast between the two, so the order
// must stay that of OutputFormat.
constexpr std::array<std::string_view, 2> format_names = {"png", "jpeg"};

// The record declaration of the reader; writing is Codec<Pdf2ImageConfig>'s, which keeps the nulls.
struct Pdf2ImageFields : Pdf2ImageConfig {
  // The derived type adds no data; it gives the record reader a type of its own, apart from the
  // hand-written Codec<Pdf2ImageConfig>. The order of the fields is also their position in the
  // array form, so [150, 2] means dpi 150 and first_page 2. Key names must match those in write,
  // because render_job reads back what to_json wrote.
  static auto json_record() {
    return json::record("Pdf2ImageConfig", json::field("dpi", &Pdf2ImageFields::dpi),
                        json::field("first_page", &Pdf2ImageFields::first_page),
                        json::field("last_page", &Pdf2ImageFields::last_page),
                        json::field("max_pages", &Pdf2ImageFields::max_pages),
                        json::field("render_annotations", &Pdf2ImageFields::render_annotations),
                        json::field("format", &Pdf2ImageFields::format))
        .allow_short_array();
  }
};

}  // namespace

OutputFormat Codec<OutputFormat>::read(const Value& v, Reader& r) {
  if (!v.is_object()) throw r.invalid_type(v, expecting());
  auto tag = v.find("type");
  if (tag == v.end()) throw Error::missing_field("type");
  // A parsed object keeps one value per key, so a repeated "type" can be learned only from the
  // reader.
  if (r.is_duplicate("type")) throw Error::duplicate_field("type");
  if (!tag->is_string()) throw r.invalid_type(*tag, "variant identifier");
  const auto& name = tag->get_ref<const std::string&>();
  // The match is exact, so "PNG" is an unknown variant. "jpeg" is found at index 1, which is
  // OutputFormat::Jpeg.
  for (std::size_t i = 0; i < format_names.size(); ++i)
    if (name == format_names[i]) return static_cast<OutputFormat>(i);
  // Other keys beside "type" are left to the dropped-key check, which names them.
  throw Error::unknown_variant(name, format_names);
}

void Codec<OutputFormat>::write(OutputFormat f, Value& out) {
  out = Value::object();
  out["type"] = format_names[static_cast<std::size_t>(f)];
}

// The kind of value is checked here first, so that the error uses this codec's own expecting()
// text. Returning the record as its base loses nothing, as the derived type has no members of its
// own.
Pdf2ImageConfig Codec<Pdf2ImageConfig>::read(const Value& v, Reader& r) {
  if (!v.is_object() && !v.is_array()) throw r.invalid_type(v, expecting());
  return Codec<Pdf2ImageFields>::read(v, r);
}

void Codec<Pdf2ImageConfig>::write(const Pdf2ImageConfig& c, Value& out) {
  out = Value::object();
  out["dpi"] = c.dpi;
  // Both branches are made a Value because the conditional operator needs one common type. Unset
  // pages are written as null, so the key is present either way.
  auto optional = [](const std::optional<std::uint32_t>& x) { return x ? Value(*x) : Value(nullptr); };
  out["first_page"] = optional(c.first_page);
  out["last_page"] = optional(c.last_page);
  out["max_pages"] = optional(c.max_pages);
  out["render_annotations"] = c.render_annotations;
  Codec<OutputFormat>::write(c.format, out["format"]);
}

}  // namespace ovra::json
