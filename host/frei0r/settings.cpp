/*
 * Turns texts and 0-to-1 host values into checked setting values and decides which source supplies
 * each one. One table gives every setting its name, kind, range and default, and the converters
 * work from it, so its rows must stand in the order of Key. ParseOptions and the presets produce
 * sparse layers, while host parameters form a full array; Resolve merges them, and ToDrawingArgs
 * hands the result to the drawing. Apart from the constant tables nothing is shared, so the
 * functions keep no state between calls.
 */
#include "frei0r/settings.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kv::frei0r {

namespace {

// Ranges and defaults are kelvane-sketch's, so that a plug-in left alone
// draws what the tool draws.
const SettingInfo kSettings[kKeyCount] = {
    {"blur", Kind::kInteger, 0, 100, 4},
    {"spread", Kind::kInteger, 0, 20, 1},
    {"line-length", Kind::kInteger, 0, 1000, 6},
    {"level-high", Kind::kInteger, 0, 255, 64},
    {"level-low", Kind::kInteger, 0, 255, 8},
    {"direction-threshold", Kind::kInteger, 0, 1000, 40},
    {"strength-gamma", Kind::kNumber, 1, 1000, 100},
    {"line-cut", Kind::kInteger, 0, 255, 4},
    {"mode", Kind::kChoice, 0, 1, 0},
    {"image-mix", Kind::kInteger, 0, 100, 0},
    {"transparency", Kind::kInteger, 0, 100, 0},
    {"line-color", Kind::kColour, 0, 0xFFFFFF, 0x303030},
    {"background-color", Kind::kColour, 0, 0xFFFFFF, 0xFFFFFF},
    {"merge", Kind::kChoice, 0, 1, 1},
    {"output-gamma", Kind::kNumber, 10, 1000, 100},
    {"directions", Kind::kDirections, 0, 255, 255},
};

// Pairs an accepted word with its number, for FindName.
struct Named {
    const char* name;
    int value;
};

const Named kModes[] = {{"blended", 0}, {"solid", 1}};
const Named kMerges[] = {{"max", 0}, {"screen", 1}};
// Bit order of the direction mask, then the groups.
const Named kDirectionNames[] = {
    {"vertical", 1},     {"horizontal", 2},  {"down-right", 4},     {"down-left", 8}, {"shallow-right", 16},
    {"steep-right", 32}, {"steep-left", 64}, {"shallow-left", 128}, {"all", 255},     {"none", 0},
    {"axes", 3},         {"diagonals", 12},  {"slopes", 240},
};

// A preset's number is its index here and in PresetTable's kLayers, so both lists must keep the
// same order and kPresetCount must match them.
const char* const kPresetNames[] = {"pencil", "ink", "tint"};
constexpr int kPresetCount = 3;

// Marks just the listed keys as present, so Resolve passes over the rest.
Layer MakeLayer(std::initializer_list<std::pair<Key, double>> values) {
    Layer layer;
    for (const auto& [key, value] : values) {
        layer.has[key] = true;
        layer.value[key] = value;
    }
    return layer;
}

// The layers are built on first use; C++ guarantees that happens once even if instances on several
// threads arrive together. Pencil's layer is empty because it equals the defaults, and an index
// outside 0 to 2 gets the empty kNone.
const Layer& PresetTable(int preset) {
    static const Layer kNone;
    static const Layer kLayers[kPresetCount] = {
        MakeLayer({}),
        MakeLayer({{kMode, 1},
                   {kLineColor, 0x000000},
                   {kLevelHigh, 48},
                   {kLevelLow, 12},
                   {kLineCut, 12},
                   {kDirectionThreshold, 60},
                   {kOutputGamma, 150},
                   {kLineLength, 4}}),
        MakeLayer({{kImageMix, 45}, {kLineColor, 0x241a12}, {kLevelHigh, 72}}),
    };
    return preset >= 0 && preset < kPresetCount ? kLayers[preset] : kNone;
}

// Written out rather than using isspace, whose answer depends on the locale and which is undefined
// for negative char values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A number as Lua's tonumber reads the command line's text: decimal with an
// optional exponent, or 0x hexadecimal, spaces around allowed. Independent of
// the locale, which a host may have set to write decimal commas.
bool ParseNumber(const std::string& text, double* value) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    // The sign is taken here because from_chars accepts no leading plus.
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        negative = text[begin] == '-';
        ++begin;
    }
    // A second sign is refused; otherwise from_chars would accept the minus left in '--5'.
    if (begin == end || text[begin] == '+' || text[begin] == '-') return false;
    double result = 0;
    // A bare '0x' fails this length test and goes to from_chars, which stops at the x, so it is
    // refused.
    if (end - begin > 2 && text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X')) {
        for (size_t i = begin + 2; i < end; ++i) {
            const int digit = HexDigit(text[i]);
            if (digit < 0) return false;
            // Summing in a double means a long run of digits cannot overflow an integer; it merely
            // grows too large for the callers' range checks. '0x1F' gives 1 * 16 + 15 = 31.
            result = result * 16 + digit;
        }
    } else {
        const char* first = text.data() + begin;
        const char* last = text.data() + end;
        const auto parsed = std::from_chars(first, last, result, std::chars_format::general);
        // Trailing characters, as in '12px', make the whole text invalid. from_chars does accept
        // 'inf' and 'nan', so callers must check the range.
        if (parsed.ec != std::errc() || parsed.ptr != last) return false;
    }
    *value = negative ? -result : result;
    return true;
}

// The match is exact, including case, and value is left alone when nothing matches.
bool FindName(const Named* names, size_t count, const std::string& text, int* value) {
    for (size_t i = 0; i < count; ++i) {
        if (text == names[i].name) {
            *value = names[i].value;
            return true;
        }
    }
    return false;
}

// Takes a mask as a number from 0 to 255, or names joined by commas or pluses:
// 'vertical,down-right' gives 1 | 4 = 5, and 'axes+slopes' gives 3 | 240 = 243.
bool ConvertDirections(const std::string& text, double* value) {
    double number = 0;
    if (ParseNumber(text, &number)) {
        if (!(number == std::floor(number) && number >= 0 && number <= 255)) return false;
        *value = number;
        return true;
    }
    int mask = 0;
    size_t start = 0;
    // Each pass handles one name. An empty piece, as after the comma in 'vertical,', matches no
    // name and fails the whole text, and so does an empty text.
    while (true) {
        size_t stop = text.find_first_of(",+", start);
        if (stop == std::string::npos) stop = text.size();
        int bits = 0;
        if (!FindName(kDirectionNames, std::size(kDirectionNames), text.substr(start, stop - start), &bits))
            return false;
        mask |= bits;
        if (stop == text.size()) break;
        start = stop + 1;
    }
    *value = mask;
    return true;
}

bool ConvertColour(const std::string& text, double* value) {
    size_t begin = !text.empty() && text[0] == '#' ? 1 : 0;
    // begin is 1 only when the text has a character, so the subtraction cannot wrap. Exactly six
    // digits also keep the result within 0xFFFFFF without a range check.
    if (text.size() - begin != 6) return false;
    int colour = 0;
    for (size_t i = begin; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0) return false;
        colour = colour * 16 + digit;
    }
    *value = colour;
    return true;
}

}  // namespace

// The key indexes the table unchecked, so kKeyCount must not be passed.
const SettingInfo& Info(Key key) { return kSettings[key]; }

int PresetNamed(const std::string& name) {
    for (int i = 0; i < kPresetCount; ++i) {
        if (name == kPresetNames[i]) return i;
    }
    return kNoPreset;
}

const Layer& PresetLayer(int preset) { return PresetTable(preset); }

// Writes value only on success, so a caller's earlier value survives a wrong text.
bool ConvertText(Key key, const std::string& text, double* value) {
    const SettingInfo& info = kSettings[key];
    double number = 0;
    int named = 0;
    switch (info.kind) {
        case Kind::kInteger:
            // '4.0' passes as a whole number and '4.5' does not. NaN differs from its own floor,
            // so it is refused here as well.
            if (!ParseNumber(text, &number) || number != std::floor(number)) return false;
            if (!(number >= info.low && number <= info.high)) return false;
            *value = number;
            return true;
        case Kind::kNumber:
            if (!ParseNumber(text, &number) || !(number >= info.low && number <= info.high)) return false;
            *value = number;
            return true;
        case Kind::kColour:
            return ConvertColour(text, value);
        case Kind::kChoice:
            if (!(key == kMode ? FindName(kModes, std::size(kModes), text, &named)
                               : FindName(kMerges, std::size(kMerges), text, &named))) {
                return false;
            }
            *value = named;
            return true;
        case Kind::kDirections:
            return ConvertDirections(text, value);
    }
    return false;
}

// Adds each readable item to layer and preset and lists the others in problems. Nothing is cleared
// first, so the caller passes fresh ones, and when a setting is repeated the last valid item wins.
bool ParseOptions(const std::string& text, Layer* layer, int* preset, std::string* problems) {
    bool allGood = true;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsSpace(text[at])) ++at;
        if (at == text.size()) break;
        size_t stop = at;
        while (stop < text.size() && !IsSpace(text[stop])) ++stop;
        std::string option = text.substr(at, stop - at);
        at = stop;
        // Kept with its dashes so that the message quotes what the user typed.
        const std::string written = option;
        if (option.compare(0, 2, "--") == 0) option.erase(0, 2);
        const size_t equals = option.find_first_of("=:");
        const std::string name = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
        bool converted = false;
        // A word without a value can only be a preset name: 'ink' means the same as 'preset=ink',
        // while a lone 'blur' is a problem.
        if (equals == std::string::npos || name == "preset") {
            const int named = PresetNamed(equals == std::string::npos ? name : value);
            if (named != kNoPreset) {
                *preset = named;
                converted = true;
            }
        } else {
            for (int k = 0; k < kKeyCount; ++k) {
                if (name != kSettings[k].name) continue;
                double converted_value = 0;
                if (ConvertText(static_cast<Key>(k), value, &converted_value)) {
                    layer->has[k] = true;
                    layer->value[k] = converted_value;
                    converted = true;
                }
                // Names are unique in the table, so the search ends at the match even if its value
                // was refused.
                break;
            }
        }
        if (!converted) {
            allGood = false;
            if (!problems->empty()) *problems += ", ";
            *problems += "'" + written + "'";
        }
    }
    return allGood;
}

double FromUnit(Key key, double unit) {
    const SettingInfo& info = kSettings[key];
    // NaN is tested first: no conversion of it to an integer ever happens.
    if (std::isnan(unit)) return info.byDefault;
    // Infinities are caught by these two limits, as are ordinary values outside 0 to 1.
    if (!(unit > 0)) unit = 0;
    if (!(unit < 1)) unit = 1;
    double value = info.low + unit * (info.high - info.low);
    // Rounding also removes scaling error, which Resolve's exact comparison needs: strength-gamma
    // 100 reads as 99/999, and must come back as exactly 100 to count as untouched.
    value = info.kind == Kind::kNumber ? std::round(value * 1000) / 1000 : std::round(value);
    return value < info.low ? info.low : (value > info.high ? info.high : value);
}

// The reverse of FromUnit. Every row has high above low, so the divisor is not zero.
double ToUnit(Key key, double value) {
    const SettingInfo& info = kSettings[key];
    return (value - info.low) / (info.high - info.low);
}

int ChannelFromUnit(double unit, int fallback) {
    if (std::isnan(unit)) return fallback;
    if (!(unit > 0)) return 0;
    if (!(unit < 1)) return 255;
    return static_cast<int>(std::lround(unit * 255));
}

// The order is options, then a host parameter that differs from its default, then the preset, then
// the default. With ink, level-high is 48 even if the host sets 64, as that equals the default;
// 'level-high=64' in the options does give 64.
double Resolve(Key key, const Layer& options, const double params[kKeyCount], int preset) {
    if (options.has[key]) return options.value[key];
    if (params[key] != kSettings[key].byDefault) return params[key];
    const Layer& fromPreset = PresetLayer(preset);
    if (fromPreset.has[key]) return fromPreset.value[key];
    return kSettings[key].byDefault;
}

// Expects values from Resolve, one for each key. Whole-number settings become integers, while the
// gammas, image mix and transparency stay doubles.
DrawingArgs ToDrawingArgs(const double values[kKeyCount]) {
    // Every value is a checked one within its range, so the conversions are exact.
    DrawingArgs args;
    args.lineLength = static_cast<int32_t>(values[kLineLength]);
    args.levelHigh = static_cast<int32_t>(values[kLevelHigh]);
    args.levelLow = static_cast<int32_t>(values[kLevelLow]);
    args.directionThreshold = static_cast<int32_t>(values[kDirectionThreshold]);
    args.strengthGamma = values[kStrengthGamma];
    args.lineCut = static_cast<int32_t>(values[kLineCut]);
    args.solidColor = values[kMode] != 0 ? 1 : 0;
    args.imageColorMix = values[kImageMix];
    args.backgroundTransparency = values[kTransparency];
    args.lineColor = static_cast<int32_t>(values[kLineColor]);
    args.backgroundColor = static_cast<int32_t>(values[kBackgroundColor]);
    args.mergeMode = static_cast<int32_t>(values[kMerge]);
    args.outputGamma = values[kOutputGamma];
    args.directionMask = static_cast<uint32_t>(values[kDirections]);
    return args;
}

}  // namespace kv::frei0r
