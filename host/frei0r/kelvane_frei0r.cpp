// The frei0r filter `kelvane`: every frame drawn as kelvane-sketch --raw draws
// it. The input frame is the reference picture; the output frame receives the
// prefiltered copy and the drawing is made on it. An instance holds only its
// settings (and a copy of the input when a host hands one buffer for both),
// so hosts may run instances on different threads at once; each call spreads
// its own work over OpenMP's threads.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

extern "C" {
#include <frei0r.h>
}

#include "draw/draw.h"
#include "frei0r/settings.h"
#include "image/prefilter.h"

namespace {

using namespace kv::frei0r;

// The frei0r parameters, in the order FFmpeg's positional list follows: the
// text forms first, since they alone can stand for all the rest.
enum ParamKind { kOptionsText, kPresetText, kNumberParam, kChoiceText, kColourParam, kDirectionFlag };

// One row describes one host parameter. Its position in kParams is the param_index a host passes,
// and kind decides which C type the host's pointer refers to.
struct Param {
    const char* name;
    ParamKind kind;
    // The two text rows hold kKeyCount here, one past the last setting, so their key must not be
    // used to index Instance::params.
    Key key;  // for the kinds that carry one setting
    int bit;  // for a direction flag
    const char* explanation;
};

// The row order is part of the interface: moving a row changes what an index means to a host. The
// eight direction rows share the one kDirections setting, each owning a bit, and together they
// make 1+2+4+...+128 = 255, the default mask.
const Param kParams[] = {
    {"options", kOptionsText, kKeyCount, 0,
     "kelvane-sketch options without the dashes, separated by spaces, such as "
     "'line-length=20 preset=ink'; they win over every other parameter"},
    {"preset", kPresetText, kKeyCount, 0,
     "pencil, ink or tint; parameters left at their defaults take the preset's values"},
    {"blur", kNumberParam, kBlur, 0, "prefilter blur radius, 0 to 100 pixels (default 4)"},
    {"spread", kNumberParam, kSpread, 0, "prefilter maximum filter radius, 0 to 20 pixels (default 1)"},
    {"line-length", kNumberParam, kLineLength, 0, "how far lines are extended, 0 to 1000 pixels (default 6)"},
    {"level-high", kNumberParam, kLevelHigh, 0, "stroke strength drawn fully dark, 0 to 255 (default 64)"},
    {"level-low", kNumberParam, kLevelLow, 0,
     "stroke strength at or below which nothing is drawn, 0 to 255 (default 8)"},
    {"direction-threshold", kNumberParam, kDirectionThreshold, 0,
     "how clearly a pixel must lie on a line, 0 to 1000 (default 40)"},
    {"strength-gamma", kNumberParam, kStrengthGamma, 0, "curve on the darkness of detail, 1 to 1000 (default 100)"},
    {"line-cut", kNumberParam, kLineCut, 0, "detail less dark than this is ignored, 0 to 255 (default 4)"},
    {"mode", kChoiceText, kMode, 0, "blended or solid (default blended)"},
    {"image-mix", kNumberParam, kImageMix, 0, "share of the picture's colour in the background, 0 to 100 (default 0)"},
    {"transparency", kNumberParam, kTransparency, 0, "transparency of the background, 0 to 100 (default 0)"},
    {"line-color", kColourParam, kLineColor, 0, "colour of the lines (default 303030)"},
    {"background-color", kColourParam, kBackgroundColor, 0, "colour of the background (default ffffff)"},
    {"merge", kChoiceText, kMerge, 0, "screen or max: how strokes of different directions combine (default screen)"},
    {"output-gamma", kNumberParam, kOutputGamma, 0, "curve on the finished line coverage, 10 to 1000 (default 100)"},
    {"vertical", kDirectionFlag, kDirections, 1, "draw vertical lines"},
    {"horizontal", kDirectionFlag, kDirections, 2, "draw horizontal lines"},
    {"down-right", kDirectionFlag, kDirections, 4, "draw diagonals falling to the right"},
    {"down-left", kDirectionFlag, kDirections, 8, "draw diagonals falling to the left"},
    {"shallow-right", kDirectionFlag, kDirections, 16, "draw lines two across, one down"},
    {"steep-right", kDirectionFlag, kDirections, 32, "draw lines one across, two down"},
    {"steep-left", kDirectionFlag, kDirections, 64, "draw lines one back, two down"},
    {"shallow-left", kDirectionFlag, kDirections, 128, "draw lines two back, one down"},
};
constexpr int kParamCount = static_cast<int>(sizeof(kParams) / sizeof(kParams[0]));

// State from f0r_construct to f0r_destruct. The setters write the settings and DrawFrame reads
// them afresh on each frame, so a change takes effect with the next update.
struct Instance {
    unsigned width = 0;
    unsigned height = 0;
    uint64_t frameBytes = 0;
    bool sizeAccepted = false;
    // Set by the first frame problem of any sort; a later problem with a different cause stays
    // silent too.
    bool saidFrameProblem = false;
    // Each setting as the host's own parameter gave it (the default until then).
    double params[kKeyCount] = {};
    // The four texts are kept as the host wrote them, even when wrong, because f0r_get_param_value
    // hands out pointers into these strings.
    std::string optionsText;
    std::string presetText;
    std::string modeText;
    std::string mergeText;
    // The options text and the preset parameter, converted when they are set.
    Layer options;
    // Kept apart from presetParam so that a preset named in the options text can outrank the
    // preset parameter, whichever was set last.
    int optionsPreset = kNoPreset;
    int presetParam = kNoPreset;
    // Texts already reported as wrong: hosts set every parameter before each
    // frame, and one line per mistake is enough.
    std::string saidOptions;
    // These remember just the latest wrong text, so a host alternating between two wrong texts
    // gets a line for each change.
    std::string saidPreset;
    std::string saidMode;
    std::string saidMerge;
    // A copy of the input, for a host that passes one buffer as both frames.
    uint32_t* inputCopy = nullptr;
};

void Say(const char* text) { std::fprintf(stderr, "kelvane (frei0r): %s\n", text); }

// Says once per distinct text that it is wrong: `what` names the parameter
// and `instead` the fallback.
void SayWrongText(std::string* said, const std::string& text, const char* what, const std::string& instead) {
    // The remembered text starts out empty, so an empty text would not be reported before some
    // other wrong text has been.
    if (*said == text) return;
    *said = text;
    const std::string message = std::string(what) + " '" + text + "': " + instead;
    Say(message.c_str());
}

// Stores the host's text as given and puts its number into params. After a wrong text, params
// holds the default while f0r_get_param_value still returns the text the host wrote.
void SetChoice(Instance* in, Key key, const char* text, std::string* stored, std::string* said) {
    *stored = text;
    double value = Info(key).byDefault;
    // An empty text selects the default without a message.
    if (!stored->empty() && !ConvertText(key, *stored, &value)) {
        value = Info(key).byDefault;
        SayWrongText(said, *stored, key == kMode ? "mode" : "merge",
                     key == kMode ? "not blended or solid; blended is used" : "not screen or max; screen is used");
    }
    in->params[key] = value;
}

// Replaces the whole options layer. A wrong item does not void the text: with 'blur=7 foo=1' the
// blur applies, and just 'foo=1' is reported as ignored.
void SetOptions(Instance* in, const char* text) {
    in->optionsText = text;
    // ParseOptions adds to what it is given, so without this reset, items dropped from the new
    // text would stay in force.
    in->options = Layer();
    in->optionsPreset = kNoPreset;
    std::string problems;
    if (!ParseOptions(in->optionsText, &in->options, &in->optionsPreset, &problems)) {
        SayWrongText(&in->saidOptions, in->optionsText, "options", "ignoring " + problems);
    }
}

// Unlike a wrong option, a wrong name here also cancels the preset that was set before, since
// PresetNamed answers kNoPreset.
void SetPreset(Instance* in, const char* text) {
    in->presetText = text;
    in->presetParam = PresetNamed(in->presetText);
    if (in->presetParam == kNoPreset && !in->presetText.empty()) {
        SayWrongText(&in->saidPreset, in->presetText, "preset", "not pencil, ink or tint; no preset is used");
    }
}

// The reverse of ConvertText for the two choice settings, whose values are 0 or 1. It must agree
// with the name tables in settings.cpp.
const char* ChoiceName(Key key, double value) {
    if (key == kMode) return value != 0 ? "solid" : "blended";
    return value != 0 ? "screen" : "max";
}

void SayFrameProblem(Instance* in, const char* why) {
    if (in->saidFrameProblem) return;
    in->saidFrameProblem = true;
    char message[256];
    // snprintf cuts an overlong reason to fit the buffer and still terminates it.
    std::snprintf(message, sizeof message, "cannot draw %ux%u frames (%s); they pass through unchanged", in->width,
                  in->height, why);
    Say(message);
}

// With one buffer for both frames the picture is already in place, so nothing is copied.
void PassThrough(const uint32_t* inframe, uint32_t* outframe, size_t bytes) {
    if (inframe != outframe) std::memmove(outframe, inframe, bytes);
}

// Fills outframe with the drawing, or with the unchanged input when any step fails. The picture is
// copied to outframe, filtered there, then drawn over, while reference keeps the untouched input
// for Draw to consult and for restoring the frame.
void DrawFrame(Instance* in, const uint32_t* inframe, uint32_t* outframe) {
    // With a zero width or height there is nothing to write, and the steps below need not cope
    // with an empty buffer.
    if (in->frameBytes == 0) return;
    if (!in->sizeAccepted) {
        SayFrameProblem(in, "the size is beyond what the drawing takes");
        // A frame the host could allocate fits size_t.
        if (in->frameBytes <= SIZE_MAX) PassThrough(inframe, outframe, static_cast<size_t>(in->frameBytes));
        return;
    }
    const size_t bytes = static_cast<size_t>(in->frameBytes);
    const uint32_t* reference = inframe;
    // Filtering in place would destroy the input when both frames are one buffer, so the input is
    // saved first and reference points at the copy.
    if (inframe == outframe) {
        // The size is fixed at construction, so one allocation serves later frames. After a failed
        // malloc the pointer stays null and the next frame tries again.
        if (in->inputCopy == nullptr) in->inputCopy = static_cast<uint32_t*>(std::malloc(bytes));
        if (in->inputCopy == nullptr) {
            SayFrameProblem(in, "out of memory");
            // Nothing has been written yet, so the shared buffer still holds the input and needs
            // no restoring.
            return;
        }
        std::memcpy(in->inputCopy, inframe, bytes);
        reference = in->inputCopy;
    } else {
        std::memcpy(outframe, inframe, bytes);
    }

    // A preset named in the options text wins over the preset parameter. With 'preset=ink' in the
    // options and tint as the parameter, ink is used.
    const int preset = in->optionsPreset != kNoPreset ? in->optionsPreset : in->presetParam;
    double values[kKeyCount];
    // Resolved per frame rather than in the setters, because the result depends on the options,
    // the preset and the parameters together, and a host may set them in any order.
    for (int k = 0; k < kKeyCount; ++k) values[k] = Resolve(static_cast<Key>(k), in->options, in->params, preset);

    // The prefilter as the tool applies it: the maximum filter, then the blur.
    kv::host::PixelBlock block;
    // The block points straight at the output frame, so the filters' result lands there without a
    // further copy.
    block.data = reinterpret_cast<uint8_t*>(outframe);
    block.width = static_cast<int32_t>(in->width);
    block.height = static_cast<int32_t>(in->height);
    // Starts empty so that a filter that fails without writing a reason can be told apart below.
    char message[kv::host::kMessageSize] = "";
    // The blur does not run if the maximum filter fails. Spread and blur are whole numbers by the
    // time they get here, so the casts lose nothing.
    const bool filtered = kv::host::MaximumFilter(block, static_cast<int>(values[kSpread]), message) &&
                          kv::host::GaussianBlur(block, static_cast<int>(values[kBlur]), message);
    if (!filtered) {
        SayFrameProblem(in, message[0] != '\0' ? message : "out of memory");
        // The output may be partly filtered at this point. The reference still holds the input,
        // even in the one-buffer case, and is copied back over it.
        PassThrough(reference, outframe, bytes);
        return;
    }
    const kv::DrawingArgs args = ToDrawingArgs(values);
    if (!kv::Draw(args, block.data, block.width, block.height, reference, nullptr)) {
        SayFrameProblem(in, "not enough memory for the drawing");
        // A failed drawing may likewise leave the filtered copy behind, so the input is put back
        // here too.
        PassThrough(reference, outframe, bytes);
    }
}

}  // namespace

// C linkage keeps the names unmangled, and default visibility keeps them exported even in a build
// that hides symbols, so a host can look them up by name.
#define KELVANE_EXPORT extern "C" __attribute__((visibility("default")))

// There is nothing to set up for the plug-in as a whole; working state belongs to instances.
KELVANE_EXPORT int f0r_init() { return 1; }

KELVANE_EXPORT void f0r_deinit() {}

KELVANE_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    info->name = "kelvane";
    info->author = "Kelvane";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    // Four bytes a pixel; f0r_construct computes frameBytes on that basis.
    info->color_model = F0R_COLOR_MODEL_BGRA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 1;
    info->minor_version = 0;
    // Hosts ask for indices 0 to num_params - 1, so taking the count from the table keeps a new
    // row visible to them.
    info->num_params = kParamCount;
    info->explanation = "Turns the picture into a line drawing, as kelvane-sketch does";
}

// An index out of range leaves info untouched. The strings handed out are literals and outlive any
// instance.
KELVANE_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
    if (param_index < 0 || param_index >= kParamCount) return;
    const Param& p = kParams[param_index];
    info->name = p.name;
    info->explanation = p.explanation;
    // The type announced here must match the cast for the same kind in f0r_set_param_value and
    // f0r_get_param_value, since the host passes an untyped pointer.
    switch (p.kind) {
        case kOptionsText:
        case kPresetText:
        case kChoiceText:
            info->type = F0R_PARAM_STRING;
            break;
        case kNumberParam:
            info->type = F0R_PARAM_DOUBLE;
            break;
        case kColourParam:
            info->type = F0R_PARAM_COLOR;
            break;
        case kDirectionFlag:
            info->type = F0R_PARAM_BOOL;
            break;
    }
}

// Returns null when memory runs out, as no exception may cross into a C host. A size too large to
// draw still yields an instance, whose frames pass through.
KELVANE_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    Instance* in = new (std::nothrow) Instance;
    if (in == nullptr) return nullptr;
    in->width = width;
    in->height = height;
    // Widened before multiplying: 70000 x 70000 is 4,900,000,000 pixels, more than 32 bits hold.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    in->frameBytes = pixels * 4;
    // The tool's limit for --raw: the byte count then fits every size the
    // prefilter and the drawing take.
    in->sizeAccepted = pixels <= static_cast<uint64_t>(kv::host::kMaxPixels);
    for (int k = 0; k < kKeyCount; ++k) in->params[k] = Info(static_cast<Key>(k)).byDefault;
    // The texts must match the numeric defaults, so that a host reading before it sets gets
    // "blended" and "screen" rather than empty strings.
    in->modeText = ChoiceName(kMode, in->params[kMode]);
    in->mergeText = ChoiceName(kMerge, in->params[kMerge]);
    return in;
}

KELVANE_EXPORT void f0r_destruct(f0r_instance_t instance) {
    Instance* in = static_cast<Instance*>(instance);
    if (in == nullptr) return;
    // The copy comes from malloc and the instance from new, so each needs its own release. free
    // accepts the null left when no copy was ever made.
    std::free(in->inputCopy);
    delete in;
}

// Converts the host's value into the setting's own range and stores it. Nothing is drawn or
// resolved here.
KELVANE_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    Instance* in = static_cast<Instance*>(instance);
    if (in == nullptr || param == nullptr || param_index < 0 || param_index >= kParamCount) return;
    const Param& p = kParams[param_index];
    switch (p.kind) {
        case kOptionsText:
        case kPresetText:
        case kChoiceText: {
            const char* text = *static_cast<f0r_param_string*>(param);
            // Building a std::string from a null pointer is undefined, so a null text counts as
            // empty.
            if (text == nullptr) text = "";
            if (p.kind == kOptionsText) {
                SetOptions(in, text);
            } else if (p.kind == kPresetText) {
                SetPreset(in, text);
            } else {
                SetChoice(in, p.key, text, p.key == kMode ? &in->modeText : &in->mergeText,
                          p.key == kMode ? &in->saidMode : &in->saidMerge);
            }
            break;
        }
        case kNumberParam:
            // Numbers arrive as 0 to 1 and are scaled to the setting's range: 0.02 for
            // line-length, whose range is 0 to 1000, becomes 20.
            in->params[p.key] = FromUnit(p.key, *static_cast<f0r_param_double*>(param));
            break;
        case kColourParam: {
            const f0r_param_color_t colour = *static_cast<f0r_param_color_t*>(param);
            // A NaN channel takes the same channel of the default colour, so one bad channel does
            // not disturb the other two.
            const int fallback = static_cast<int>(Info(p.key).byDefault);
            const int red = ChannelFromUnit(colour.r, (fallback >> 16) & 255);
            const int green = ChannelFromUnit(colour.g, (fallback >> 8) & 255);
            const int blue = ChannelFromUnit(colour.b, fallback & 255);
            // Packed as 0xRRGGBB: channels 1, 0.5 and 0 become 255, 128 and 0, giving 0xFF8000.
            in->params[p.key] = (red << 16) | (green << 8) | blue;
            break;
        }
        case kDirectionFlag: {
            const double flag = *static_cast<f0r_param_bool*>(param);
            // frei0r's rule: [0.5, 1] is true; NaN keeps the default, on.
            const bool on = std::isnan(flag) || flag >= 0.5;
            // The mask is stored as a double like the other settings. Each flag changes its own
            // bit alone: horizontal off turns 255 into 253.
            const int mask = static_cast<int>(in->params[kDirections]);
            in->params[kDirections] = on ? (mask | p.bit) : (mask & ~p.bit);
            break;
        }
    }
}

// Reports what the parameter was set to, not what is drawn: values from the options text or a
// preset do not appear. Strings stay owned by the instance, and a pointer may become invalid once
// that parameter is set again or the instance is destroyed.
KELVANE_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    Instance* in = static_cast<Instance*>(instance);
    if (in == nullptr || param == nullptr || param_index < 0 || param_index >= kParamCount) return;
    const Param& p = kParams[param_index];
    switch (p.kind) {
        case kOptionsText:
            *static_cast<f0r_param_string*>(param) = const_cast<char*>(in->optionsText.c_str());
            break;
        case kPresetText:
            *static_cast<f0r_param_string*>(param) = const_cast<char*>(in->presetText.c_str());
            break;
        case kChoiceText:
            *static_cast<f0r_param_string*>(param) =
                const_cast<char*>((p.key == kMode ? in->modeText : in->mergeText).c_str());
            break;
        case kNumberParam:
            *static_cast<f0r_param_double*>(param) = ToUnit(p.key, in->params[p.key]);
            break;
        case kColourParam: {
            // The reverse of the packing in f0r_set_param_value. The default 0x303030 reads as
            // about 0.188 a channel, and setting that again rounds back to 48.
            const int colour = static_cast<int>(in->params[p.key]);
            f0r_param_color_t* out = static_cast<f0r_param_color_t*>(param);
            out->r = static_cast<float>(((colour >> 16) & 255) / 255.0);
            out->g = static_cast<float>(((colour >> 8) & 255) / 255.0);
            out->b = static_cast<float>((colour & 255) / 255.0);
            break;
        }
        case kDirectionFlag:
            *static_cast<f0r_param_bool*>(param) = (static_cast<int>(in->params[kDirections]) & p.bit) ? 1.0 : 0.0;
            break;
    }
}

// The time is ignored: a frame depends on its input and the current settings alone.
KELVANE_EXPORT void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe) {
    Instance* in = static_cast<Instance*>(instance);
    if (in == nullptr || inframe == nullptr || outframe == nullptr) return;
    DrawFrame(in, inframe, outframe);
}

// The entry point for plug-ins with several inputs; a filter has one, so the other two are
// ignored.
KELVANE_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                                const uint32_t* /*inframe2*/, const uint32_t* /*inframe3*/, uint32_t* outframe) {
    f0r_update(instance, time, inframe1, outframe);
}
