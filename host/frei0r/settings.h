// The plug-in's settings: the prefilter's two radii and the fourteen drawing
// settings, with the names, ranges, defaults and presets of kelvane-sketch,
// and the ways a host hands them over (frei0r's [0, 1] numbers, or text as
// the command line writes it). Nothing here knows frei0r or draws.
#pragma once

#include <string>

#include "draw/derive.h"

namespace kv::frei0r {

// Every setting, in the tool's order: the prefilter first, then LineExt's.
enum Key {
    kBlur,
    kSpread,
    kLineLength,
    kLevelHigh,
    kLevelLow,
    kDirectionThreshold,
    kStrengthGamma,
    kLineCut,
    kMode,  // 1 solid, 0 blended
    kImageMix,
    kTransparency,
    kLineColor,  // 0xRRGGBB
    kBackgroundColor,
    kMerge,  // 1 screen, 0 max
    kOutputGamma,
    kDirections,  // mask 0 to 255
    kKeyCount
};

enum class Kind { kInteger, kNumber, kColour, kChoice, kDirections };

struct SettingInfo {
    const char* name;  // the tool's long option without the dashes
    Kind kind;
    double low;  // range of integers and numbers
    double high;
    double byDefault;  // the tool's default
};

const SettingInfo& Info(Key key);

// One value per setting, some of them given.
struct Layer {
    bool has[kKeyCount] = {};
    double value[kKeyCount] = {};
};

// The tool's presets; -1 stands for none.
constexpr int kNoPreset = -1;
int PresetNamed(const std::string& name);  // kNoPreset for an unknown name
const Layer& PresetLayer(int preset);      // the empty layer for kNoPreset

// A value written as the command line writes it (`20`, `1a2b3c`, `solid`,
// `axes,down-right`), checked as the command line checks it. False, with the
// value untouched, for text the command line refuses. Directions may also be
// joined by `+`, which passes through FFmpeg's filter syntax unescaped.
bool ConvertText(Key key, const std::string& text, double* value);

// Options as the command line writes them without the dashes, separated by
// spaces: `line-length=20 preset=ink`; a leading `--` is allowed, `:` may
// stand for `=` (MLT takes `=` in a text as a keyframe's time), and a bare
// preset name stands for preset=NAME. Every option that converts is put into
// `layer` (the last one wins), the preset into `preset`; the ones that do not
// are described in `problems`. True when every option converted.
bool ParseOptions(const std::string& text, Layer* layer, int* preset, std::string* problems);

// frei0r's numbers: a double in [0, 1] onto the setting's range, integers
// rounded and numbers kept to thousandths, so that reading a setting back
// and handing it over again changes nothing. NaN gives the default; values
// outside [0, 1], infinities included, are taken as the nearer end.
double FromUnit(Key key, double unit);
double ToUnit(Key key, double value);

// A colour channel in [0, 1] as a byte (NaN gives `fallback`, ends as above).
int ChannelFromUnit(double unit, int fallback);

// The value each setting takes: the options text, then the host's own
// parameter where it differs from the default, then the preset, then the
// default. `preset` is the options text's preset when it names one.
double Resolve(Key key, const Layer& options, const double params[kKeyCount], int preset);

// The drawing arguments of resolved values, as LineExt reads them.
DrawingArgs ToDrawingArgs(const double values[kKeyCount]);

}  // namespace kv::frei0r
