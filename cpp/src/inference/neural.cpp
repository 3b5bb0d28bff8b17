/*
 * Runs the life of a neural model behind a common base class, from finding its file to turning its
 * output into a map. warmup() resolves the model file and has the installed runtime build an
 * engine; submit() then checks the canvases, has the subclass preprocess them and queues the
 * blobs. postprocess() converts whatever the engine returned into a Tensor and passes it to the
 * subclass. The engine pointer, its spent flag and the model path share mutex_, which is released
 * before the calls into the engine. A runtime must be installed before warmup(), and warmup() must
 * come before submit().
 */
#include "zavo/inference/neural.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/mat_text.hpp"

namespace zavo::inference {

namespace fs = std::filesystem;

namespace {

std::mutex g_runtime_mutex;
// Read and replaced under g_runtime_mutex, in neural_runtime() and set_neural_runtime().
std::shared_ptr<NeuralRuntime>& g_runtime = immortal<std::shared_ptr<NeuralRuntime>>();

// File names that the archive scan treats as archives.
bool is_archive_name(const std::string& name) {
    static const char* const kSuffixes[] = {".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz"};
    for (const char* suffix : kSuffixes) {
        const std::string s(suffix);
        // The name must be longer than the suffix, so a file called just ".zip" is not an archive.
        // The comparison is case-sensitive.
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
}

// Holds a slug or file name to a single path component, so that model_file_path() can join it
// without leaving the models/<slug> layout. Backslashes are refused on every platform, and so is
// an embedded NUL, at which a C path would end early.
void check_plain_name(const std::string& value, const char* what) {
    if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos ||
        value.find('\\') != std::string::npos || value.find('\0') != std::string::npos)
        throw ValueError(std::string("model file ") + what + " must be a plain name; got '" + value + "'");
}

// "uint8 (256, 512, 3)", as NumPy names an array's dtype and shape.
std::string describe_canvas(const cv::Mat& m) {
    std::vector<std::int64_t> shape;
    for (int i = 0; i < m.dims; ++i) shape.push_back(m.size[i]);
    if (m.channels() > 1) shape.push_back(m.channels());
    return std::string(depth_name(m.depth())) + " " + shape_repr(shape);
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

// Flattens a Mat into one row and keeps its dimensions in shape, with channels as the last one: a
// 256x512 Mat of 3 channels gives (256, 512, 3) and a row of 393216 elements. An empty Mat gives a
// Tensor with no shape and no data.
Tensor tensor_from_mat(const cv::Mat& mat) {
    Tensor t;
    if (mat.empty()) return t;
    for (int i = 0; i < mat.dims; ++i) t.shape.push_back(mat.size[i]);
    if (mat.channels() > 1) t.shape.push_back(mat.channels());
    // A single row needs its elements side by side, so a Mat with gaps between its rows is copied
    // first.
    cv::Mat packed = mat.isContinuous() ? mat : mat.clone();
    t.data = cv::Mat(1, static_cast<int>(packed.total() * packed.channels()), packed.depth(), packed.data);
    // The header in data is built from a raw pointer and counts no reference. This copy of packed
    // holds the reference instead, so it must live as long as data is used.
    t.keep = std::make_shared<cv::Mat>(packed);
    return t;
}

// Writes a shape as a Python tuple: (256, 512), and (5,) with the trailing comma for a single
// dimension.
std::string shape_repr(const std::vector<std::int64_t>& shape) {
    std::string out("(");
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    if (shape.size() == 1) out += ',';
    out += ')';
    return out;
}

// Drops the dimensions equal to 1 and keeps the order of the rest. A map that really is one pixel
// high or wide loses that side too, so callers check the number of dimensions left.
std::vector<std::int64_t> squeezed(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> out;
    for (auto d : shape)
        if (d != 1) out.push_back(d);
    return out;
}

// Gives a 2D float map of part of a tensor. Float data comes back as a view that owns nothing, so
// the tensor must outlive it; other types are converted into a new Mat. The caller must make sure
// that rows * cols elements exist from element_offset on.
cv::Mat plane_as_float(const Tensor& tensor, std::int64_t rows, std::int64_t cols, std::int64_t element_offset) {
    if (rows <= 0 || cols <= 0) return cv::Mat(static_cast<int>(std::max<std::int64_t>(rows, 0)),
                                               static_cast<int>(std::max<std::int64_t>(cols, 0)), CV_32F);
    const auto elem = static_cast<std::int64_t>(CV_ELEM_SIZE1(tensor.data.depth()));
    // The offset counts elements, not bytes: the second 504x504 plane of a float tensor starts at
    // element 254016, which is byte 1016064.
    auto* start = const_cast<uchar*>(tensor.data.data) + element_offset * elem;
    cv::Mat plane(static_cast<int>(rows), static_cast<int>(cols), CV_MAKETYPE(tensor.data.depth(), 1), start);
    if (plane.depth() == CV_32F) return plane;
    cv::Mat converted;
    plane.convertTo(converted, CV_32F);
    return converted;
}

// Cuts out the valid region of the canvas. A region without gaps between its rows stays a view of
// map, and any other is copied.
cv::Mat crop_contiguous(const cv::Mat& map, const calibration::CanvasLayout& layout) {
    cv::Mat region = map(valid_region(layout, map.size()));
    return region.isContinuous() ? region : region.clone();
}

void set_neural_runtime(std::shared_ptr<NeuralRuntime> runtime) {
    std::lock_guard<std::mutex> lock(g_runtime_mutex);
    g_runtime = std::move(runtime);
}

std::shared_ptr<NeuralRuntime> neural_runtime() {
    std::lock_guard<std::mutex> lock(g_runtime_mutex);
    if (!g_runtime) throw RuntimeError("no neural runtime installed — import zavo_camera_sdk.inference first");
    return g_runtime;
}

fs::path model_file_path(const fs::path& cache_root, const ModelFileSpec& file) {
    check_plain_name(file.slug, "slug");
    check_plain_name(file.filename, "filename");
    return fs::absolute(cache_root / "models" / file.slug / file.filename);
}

// Finds the model file, with a file already in place winning over any archive. Otherwise the
// archives in the same directory are tried in turn until one yields the member.
fs::path resolve_model_file(NeuralRuntime& runtime, const ModelFileSpec& file) {
    const fs::path target = model_file_path(runtime.cache_root(), file);
    if (regular_file(target)) return target;
    if (file.archive_member) {
        std::vector<fs::path> archives;
        std::error_code ec;
        // A missing or unreadable directory ends the scan through ec without throwing, and the
        // search then falls through to the not-found error below.
        for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            if (is_archive_name(it->path().filename().string()) && regular_file(it->path())) archives.push_back(it->path());
        }
        // Directory order is unspecified, so sorting makes the choice repeatable when several
        // archives hold the member.
        std::sort(archives.begin(), archives.end());
        for (const auto& archive : archives) {
            // An extraction counts only if the target is there afterwards; otherwise the next
            // archive gets its turn.
            if (runtime.extract_member(archive, *file.archive_member, target) && regular_file(target)) return target;
        }
    }
    std::string message = "model file not found — put the model file at " + target.string();
    if (file.archive_member)
        message += " (or an archive holding '" + *file.archive_member + "' in " + target.parent_path().string() + ")";
    message += "; the kit downloads no models";
    throw OSError(ENOENT, message, target.string());
}

NeuralInferenceBase::NeuralInferenceBase(NeuralConfig config) : config_(std::move(config)) {
    check_canvas_size(config_.input_size, canvas_size_repr(config_.input_size));
}

NeuralInferenceBase::~NeuralInferenceBase() = default;

std::string NeuralInferenceBase::label() const {
    return config_.family_label + " (" + config_.variant_slug + ")";
}

fs::path NeuralInferenceBase::model_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_path_;
}

bool NeuralInferenceBase::has_engine() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_ && !engine_spent_;
}

// Builds the engine unless a usable one exists. File lookup and engine creation run without the
// lock, so other calls need not wait for them, and a failure in either leaves the present state as
// it was.
void NeuralInferenceBase::warmup() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (engine_ && !engine_spent_) return;
    }
    auto runtime = neural_runtime();
    const fs::path path = resolve_model_file(*runtime, config_.model_file);
    EngineRequest request;
    request.model_path = path.string();
    request.choice = config_.engine;
    if (config_.pinned_input)
        request.input_shape = std::vector<std::int64_t>{1, 3, config_.input_size.height, config_.input_size.width};
    request.output_name = config_.output_name;
    auto engine = runtime->make_engine(request);
    if (!engine) throw RuntimeError("the engine factory returned no engine for " + request.model_path);
    std::shared_ptr<engines::InferenceEngine> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(engine_);
        engine_ = std::move(engine);
        engine_spent_ = false;
        model_path_ = path;
    }
    // `previous` (a spent engine) is released here, outside the lock.
}

// Checks the canvases, preprocesses them and queues the blobs. The local shared_ptr keeps the
// engine object alive through the call even if another thread runs shutdown() meanwhile.
std::shared_ptr<engines::EventFuture> NeuralInferenceBase::submit(const cv::Mat& canvas_l, const cv::Mat& canvas_r) {
    std::shared_ptr<engines::InferenceEngine> engine;
    bool spent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        engine = engine_;
        spent = engine_spent_;
    }
    if (!engine)
        throw RuntimeError(label() + (spent ? ": the engine was shut down — call warmup() to build a fresh one"
                                            : ": submit() before warmup() — the engine is not built yet"));
    const CanvasSize size = config_.input_size;
    const std::string expected = "8-bit BGR canvases of shape " + shape_repr({size.height, size.width, 3});
    for (const auto& [canvas, which] : {std::pair{&canvas_l, "left"}, std::pair{&canvas_r, "right"}}) {
        // An empty canvas passes here and is left to preprocess(): a mono model has no use for the
        // right one, while a missing left one can be refused there.
        if (canvas->empty()) continue;
        // A wrong element type is a TypeError, and a wrong size or channel count is a ValueError.
        // Depth is tested first, so a canvas wrong in both ways reports the type.
        if (canvas->depth() != CV_8U)
            throw TypeError(label() + " takes " + expected + "; the " + which + " canvas is " + describe_canvas(*canvas));
        if (canvas->dims != 2 || canvas->channels() != 3 || canvas->rows != size.height || canvas->cols != size.width)
            throw ValueError(label() + " takes " + expected + "; the " + which + " canvas is " + describe_canvas(*canvas));
    }
    std::vector<cv::Mat> blobs = preprocess(canvas_l, canvas_r);
    std::vector<std::any> inputs;
    inputs.reserve(blobs.size());
    for (auto& blob : blobs) inputs.emplace_back(std::move(blob));
    return engine->submit(inputs);
}

Tensor NeuralInferenceBase::to_tensor(const std::any& raw_output) {
    // The pointer form of any_cast gives null on a mismatch, so the known types can be tried in
    // turn. What is left goes to the runtime, which therefore must be installed for foreign
    // arrays.
    if (const auto* t = std::any_cast<Tensor>(&raw_output)) return *t;
    if (const auto* m = std::any_cast<cv::Mat>(&raw_output)) return tensor_from_mat(*m);
    if (!raw_output.has_value()) throw TypeError("postprocess needs the model output array; got None");
    return neural_runtime()->tensor_from_foreign(raw_output);
}

// Catches a model file that belongs to another variant: where the variant's canvas is 504x504, a
// 252x504 map is refused.
void NeuralInferenceBase::check_map_size(const std::string& who, const Tensor& output, std::int64_t rows,
                                         std::int64_t cols) const {
    const CanvasSize size = config_.input_size;
    if (rows == size.height && cols == size.width) return;
    throw RuntimeError(who + " model output shape " + shape_repr(output.shape) + " gives a " + std::to_string(rows) +
                       "x" + std::to_string(cols) + " map; expected " + std::to_string(size.height) + "x" +
                       std::to_string(size.width) + ", the canvas size of variant '" + config_.variant_slug +
                       "' — the model file does not match the variant");
}

// The subclass may return a view of the output, as a float map with no scaling does. Such a Mat
// wraps a raw pointer and has no u, which is how it is recognised below.
cv::Mat NeuralInferenceBase::postprocess(const std::any& raw_output, const calibration::CanvasLayout& layout) {
    cv::Mat out = postprocess_tensor(to_tensor(raw_output), layout);
    // A map that still views the model output's buffer is copied: that buffer belongs to the output.
    if (!out.u && !out.empty()) out = out.clone();
    return out;
}

// Marks the engine spent but keeps the pointer, so shutdown() can still reach it and the next
// warmup() replaces it.
void NeuralInferenceBase::abort() {
    std::shared_ptr<engines::InferenceEngine> engine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        engine = engine_;
        engine_spent_ = true;
    }
    if (engine) engine->abort();
}

// Takes the pointer out under the lock, so a second call finds no engine and does nothing more. A
// later warmup() builds a new one.
void NeuralInferenceBase::shutdown(bool abandon) {
    std::shared_ptr<engines::InferenceEngine> engine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        engine = std::move(engine_);
        engine_spent_ = true;
    }
    if (engine) engine->shutdown(abandon);
}

void NeuralMonoInferenceBase::init_extra_state() {
    depth_scale_ = 1.0;
    depth_shift_ = 0.0;
}

void NeuralMonoInferenceBase::set_depth_affine(double scale, double shift) {
    depth_scale_ = scale;
    depth_shift_ = shift;
}

// Computes depth * scale + shift: with scale 2 and shift 0.5, 1.5 becomes 3.5. The identity
// returns the same buffer uncopied, so the result may still be a view of the input.
cv::Mat NeuralMonoInferenceBase::apply_depth_affine(const cv::Mat& depth) const {
    if (depth_scale_ == 1.0 && depth_shift_ == 0.0) return depth;
    cv::Mat out;
    depth.convertTo(out, CV_32F, depth_scale_, depth_shift_);
    return out;
}

}  // namespace zavo::inference
