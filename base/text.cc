/*
 * Handles text as UTF-8 byte strings: encoding, checking, cutting, quoting, splitting and joining,
 * plus the text forms of durations, lists and HTTP status codes. The character walkers share one
 * rule: a byte that does not decode counts as a character of its own, one byte long, so a walk
 * moves on over any input. DecodeRune reports such a byte as kRuneError with size 1, which sets it
 * apart from a real U+FFFD, three bytes long. Functions that return string_view point into their
 * argument or at string literals, so a cut or trimmed result lives only as long as the text it
 * came from.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace base {
namespace {

// Closed ranges of the printable code points (general categories L, M, N, P and S, plus U+0020)
// of Unicode 15.0, sorted and disjoint.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};
// IsPrint runs a binary search over this table, so an entry out of order or overlapping another
// would give wrong answers with no error. A lone code point is a range with equal ends, such as
// 0x038C. The gap between 0x00AC and 0x00AE leaves out U+00AD, the soft hyphen, which is therefore
// escaped when quoted.
constexpr RuneRange kPrintRanges[] = {
    {0x0020, 0x007E},   {0x00A1, 0x00AC},   {0x00AE, 0x0377},   {0x037A, 0x037F},
    {0x0384, 0x038A},   {0x038C, 0x038C},   {0x038E, 0x03A1},   {0x03A3, 0x052F},
    {0x0531, 0x0556},   {0x0559, 0x058A},   {0x058D, 0x058F},   {0x0591, 0x05C7},
    {0x05D0, 0x05EA},   {0x05EF, 0x05F4},   {0x0606, 0x061B},   {0x061D, 0x06DC},
    {0x06DE, 0x070D},   {0x0710, 0x074A},   {0x074D, 0x07B1},   {0x07C0, 0x07FA},
    {0x07FD, 0x082D},   {0x0830, 0x083E},   {0x0840, 0x085B},   {0x085E, 0x085E},
    {0x0860, 0x086A},   {0x0870, 0x088E},   {0x0898, 0x08E1},   {0x08E3, 0x0983},
    {0x0985, 0x098C},   {0x098F, 0x0990},   {0x0993, 0x09A8},   {0x09AA, 0x09B0},
    {0x09B2, 0x09B2},   {0x09B6, 0x09B9},   {0x09BC, 0x09C4},   {0x09C7, 0x09C8},
    {0x09CB, 0x09CE},   {0x09D7, 0x09D7},   {0x09DC, 0x09DD},   {0x09DF, 0x09E3},
    {0x09E6, 0x09FE},   {0x0A01, 0x0A03},   {0x0A05, 0x0A0A},   {0x0A0F, 0x0A10},
    {0x0A13, 0x0A28},   {0x0A2A, 0x0A30},   {0x0A32, 0x0A33},   {0x0A35, 0x0A36},
    {0x0A38, 0x0A39},   {0x0A3C, 0x0A3C},   {0x0A3E, 0x0A42},   {0x0A47, 0x0A48},
    {0x0A4B, 0x0A4D},   {0x0A51, 0x0A51},   {0x0A59, 0x0A5C},   {0x0A5E, 0x0A5E},
    {0x0A66, 0x0A76},   {0x0A81, 0x0A83},   {0x0A85, 0x0A8D},   {0x0A8F, 0x0A91},
    {0x0A93, 0x0AA8},   {0x0AAA, 0x0AB0},   {0x0AB2, 0x0AB3},   {0x0AB5, 0x0AB9},
    {0x0ABC, 0x0AC5},   {0x0AC7, 0x0AC9},   {0x0ACB, 0x0ACD},   {0x0AD0, 0x0AD0},
    {0x0AE0, 0x0AE3},   {0x0AE6, 0x0AF1},   {0x0AF9, 0x0AFF},   {0x0B01, 0x0B03},
    {0x0B05, 0x0B0C},   {0x0B0F, 0x0B10},   {0x0B13, 0x0B28},   {0x0B2A, 0x0B30},
    {0x0B32, 0x0B33},   {0x0B35, 0x0B39},   {0x0B3C, 0x0B44},   {0x0B47, 0x0B48},
    {0x0B4B, 0x0B4D},   {0x0B55, 0x0B57},   {0x0B5C, 0x0B5D},   {0x0B5F, 0x0B63},
    {0x0B66, 0x0B77},   {0x0B82, 0x0B83},   {0x0B85, 0x0B8A},   {0x0B8E, 0x0B90},
    {0x0B92, 0x0B95},   {0x0B99, 0x0B9A},   {0x0B9C, 0x0B9C},   {0x0B9E, 0x0B9F},
    {0x0BA3, 0x0BA4},   {0x0BA8, 0x0BAA},   {0x0BAE, 0x0BB9},   {0x0BBE, 0x0BC2},
    {0x0BC6, 0x0BC8},   {0x0BCA, 0x0BCD},   {0x0BD0, 0x0BD0},   {0x0BD7, 0x0BD7},
    {0x0BE6, 0x0BFA},   {0x0C00, 0x0C0C},   {0x0C0E, 0x0C10},   {0x0C12, 0x0C28},
    {0x0C2A, 0x0C39},   {0x0C3C, 0x0C44},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},
    {0x0C55, 0x0C56},   {0x0C58, 0x0C5A},   {0x0C5D, 0x0C5D},   {0x0C60, 0x0C63},
    {0x0C66, 0x0C6F},   {0x0C77, 0x0C8C},   {0x0C8E, 0x0C90},   {0x0C92, 0x0CA8},
    {0x0CAA, 0x0CB3},   {0x0CB5, 0x0CB9},   {0x0CBC, 0x0CC4},   {0x0CC6, 0x0CC8},
    {0x0CCA, 0x0CCD},   {0x0CD5, 0x0CD6},   {0x0CDD, 0x0CDE},   {0x0CE0, 0x0CE3},
    {0x0CE6, 0x0CEF},   {0x0CF1, 0x0CF3},   {0x0D00, 0x0D0C},   {0x0D0E, 0x0D10},
    {0x0D12, 0x0D44},   {0x0D46, 0x0D48},   {0x0D4A, 0x0D4F},   {0x0D54, 0x0D63},
    {0x0D66, 0x0D7F},   {0x0D81, 0x0D83},   {0x0D85, 0x0D96},   {0x0D9A, 0x0DB1},
    {0x0DB3, 0x0DBB},   {0x0DBD, 0x0DBD},   {0x0DC0, 0x0DC6},   {0x0DCA, 0x0DCA},
    {0x0DCF, 0x0DD4},   {0x0DD6, 0x0DD6},   {0x0DD8, 0x0DDF},   {0x0DE6, 0x0DEF},
    {0x0DF2, 0x0DF4},   {0x0E01, 0x0E3A},   {0x0E3F, 0x0E5B},   {0x0E81, 0x0E82},
    {0x0E84, 0x0E84},   {0x0E86, 0x0E8A},   {0x0E8C, 0x0EA3},   {0x0EA5, 0x0EA5},
    {0x0EA7, 0x0EBD},   {0x0EC0, 0x0EC4},   {0x0EC6, 0x0EC6},   {0x0EC8, 0x0ECE},
    {0x0ED0, 0x0ED9},   {0x0EDC, 0x0EDF},   {0x0F00, 0x0F47},   {0x0F49, 0x0F6C},
    {0x0F71, 0x0F97},   {0x0F99, 0x0FBC},   {0x0FBE, 0x0FCC},   {0x0FCE, 0x0FDA},
    {0x1000, 0x10C5},   {0x10C7, 0x10C7},   {0x10CD, 0x10CD},   {0x10D0, 0x1248},
    {0x124A, 0x124D},   {0x1250, 0x1256},   {0x1258, 0x1258},   {0x125A, 0x125D},
    {0x1260, 0x1288},   {0x128A, 0x128D},   {0x1290, 0x12B0},   {0x12B2, 0x12B5},
    {0x12B8, 0x12BE},   {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},
    {0x12D8, 0x1310},   {0x1312, 0x1315},   {0x1318, 0x135A},   {0x135D, 0x137C},
    {0x1380, 0x1399},   {0x13A0, 0x13F5},   {0x13F8, 0x13FD},   {0x1400, 0x167F},
    {0x1681, 0x169C},   {0x16A0, 0x16F8},   {0x1700, 0x1715},   {0x171F, 0x1736},
    {0x1740, 0x1753},   {0x1760, 0x176C},   {0x176E, 0x1770},   {0x1772, 0x1773},
    {0x1780, 0x17DD},   {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1800, 0x180D},
    {0x180F, 0x1819},   {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},
    {0x1900, 0x191E},   {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1940, 0x1940},
    {0x1944, 0x196D},   {0x1970, 0x1974},   {0x1980, 0x19AB},   {0x19B0, 0x19C9},
    {0x19D0, 0x19DA},   {0x19DE, 0x1A1B},   {0x1A1E, 0x1A5E},   {0x1A60, 0x1A7C},
    {0x1A7F, 0x1A89},   {0x1A90, 0x1A99},   {0x1AA0, 0x1AAD},   {0x1AB0, 0x1ACE},
    {0x1B00, 0x1B4C},   {0x1B50, 0x1B7E},   {0x1B80, 0x1BF3},   {0x1BFC, 0x1C37},
    {0x1C3B, 0x1C49},   {0x1C4D, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CC7},
    {0x1CD0, 0x1CFA},   {0x1D00, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},
    {0x1F48, 0x1F4D},   {0x1F50, 0x1F57},   {0x1F59, 0x1F59},   {0x1F5B, 0x1F5B},
    {0x1F5D, 0x1F5D},   {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FC4},
    {0x1FC6, 0x1FD3},   {0x1FD6, 0x1FDB},   {0x1FDD, 0x1FEF},   {0x1FF2, 0x1FF4},
    {0x1FF6, 0x1FFE},   {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x2071},
    {0x2074, 0x208E},   {0x2090, 0x209C},   {0x20A0, 0x20C0},   {0x20D0, 0x20F0},
    {0x2100, 0x218B},   {0x2190, 0x2426},   {0x2440, 0x244A},   {0x2460, 0x2B73},
    {0x2B76, 0x2B95},   {0x2B97, 0x2CF3},   {0x2CF9, 0x2D25},   {0x2D27, 0x2D27},
    {0x2D2D, 0x2D2D},   {0x2D30, 0x2D67},   {0x2D6F, 0x2D70},   {0x2D7F, 0x2D96},
    {0x2DA0, 0x2DA6},   {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},   {0x2DB8, 0x2DBE},
    {0x2DC0, 0x2DC6},   {0x2DC8, 0x2DCE},   {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},
    {0x2DE0, 0x2E5D},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},
    {0x2FF0, 0x2FFB},   {0x3001, 0x303F},   {0x3041, 0x3096},   {0x3099, 0x30FF},
    {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},   {0x31F0, 0x321E},
    {0x3220, 0xA48C},   {0xA490, 0xA4C6},   {0xA4D0, 0xA62B},   {0xA640, 0xA6F7},
    {0xA700, 0xA7CA},   {0xA7D0, 0xA7D1},   {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},
    {0xA7F2, 0xA82C},   {0xA830, 0xA839},   {0xA840, 0xA877},   {0xA880, 0xA8C5},
    {0xA8CE, 0xA8D9},   {0xA8E0, 0xA953},   {0xA95F, 0xA97C},   {0xA980, 0xA9CD},
    {0xA9CF, 0xA9D9},   {0xA9DE, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},
    {0xAA50, 0xAA59},   {0xAA5C, 0xAAC2},   {0xAADB, 0xAAF6},   {0xAB01, 0xAB06},
    {0xAB09, 0xAB0E},   {0xAB11, 0xAB16},   {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},
    {0xAB30, 0xAB6B},   {0xAB70, 0xABED},   {0xABF0, 0xABF9},   {0xAC00, 0xD7A3},
    {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},
    {0xFB00, 0xFB06},   {0xFB13, 0xFB17},   {0xFB1D, 0xFB36},   {0xFB38, 0xFB3C},
    {0xFB3E, 0xFB3E},   {0xFB40, 0xFB41},   {0xFB43, 0xFB44},   {0xFB46, 0xFBC2},
    {0xFBD3, 0xFD8F},   {0xFD92, 0xFDC7},   {0xFDCF, 0xFDCF},   {0xFDF0, 0xFE19},
    {0xFE20, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFE70, 0xFE74},
    {0xFE76, 0xFEFC},   {0xFF01, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0xFFE0, 0xFFE6},   {0xFFE8, 0xFFEE},
    {0xFFFC, 0xFFFD},   {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A},
    {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA},
    {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E}, {0x10190, 0x1019C},
    {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0},
    {0x102E0, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A},
    {0x10380, 0x1039D}, {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D},
    {0x104A0, 0x104A9}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527},
    {0x10530, 0x10563}, {0x1056F, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592},
    {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9},
    {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767},
    {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805},
    {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C},
    {0x1083F, 0x10855}, {0x10857, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2},
    {0x108F4, 0x108F5}, {0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F},
    {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06},
    {0x10A0C, 0x10A13}, {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A},
    {0x10A3F, 0x10A48}, {0x10A50, 0x10A58}, {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6},
    {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35}, {0x10B39, 0x10B55}, {0x10B58, 0x10B72},
    {0x10B78, 0x10B91}, {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48},
    {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1},
    {0x10EFD, 0x10F27}, {0x10F30, 0x10F59}, {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB},
    {0x10FE0, 0x10FF6}, {0x11000, 0x1104D}, {0x11052, 0x11075}, {0x1107F, 0x110BC},
    {0x110BE, 0x110C2}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11134},
    {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4},
    {0x11200, 0x11211}, {0x11213, 0x11241}, {0x11280, 0x11286}, {0x11288, 0x11288},
    {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A9}, {0x112B0, 0x112EA},
    {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C}, {0x1130F, 0x11310},
    {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339},
    {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11350, 0x11350},
    {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374},
    {0x11400, 0x1145B}, {0x1145D, 0x11461}, {0x11480, 0x114C7}, {0x114D0, 0x114D9},
    {0x11580, 0x115B5}, {0x115B8, 0x115DD}, {0x11600, 0x11644}, {0x11650, 0x11659},
    {0x11660, 0x1166C}, {0x11680, 0x116B9}, {0x116C0, 0x116C9}, {0x11700, 0x1171A},
    {0x1171D, 0x1172B}, {0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2},
    {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916},
    {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x11946}, {0x11950, 0x11959},
    {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119E4}, {0x11A00, 0x11A47},
    {0x11A50, 0x11AA2}, {0x11AB0, 0x11AF8}, {0x11B00, 0x11B09}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C36}, {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F},
    {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09},
    {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47},
    {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8},
    {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59}, {0x11FB0, 0x11FB0},
    {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E}, {0x12470, 0x12474},
    {0x12480, 0x12543}, {0x12F90, 0x12FF2}, {0x13000, 0x1342F}, {0x13440, 0x13455},
    {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E}, {0x16A60, 0x16A69},
    {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5},
    {0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77},
    {0x16B7D, 0x16B8F}, {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87},
    {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7},
    {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB},
    {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A},
    {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F},
    {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5},
    {0x1D100, 0x1D126}, {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245},
    {0x1D2C0, 0x1D2D3}, {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356}, {0x1D360, 0x1D378},
    {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2},
    {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB},
    {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514},
    {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544},
    {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB},
    {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1DF00, 0x1DF1E},
    {0x1DF25, 0x1DF2A}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021},
    {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F},
    {0x1E100, 0x1E12C}, {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F},
    {0x1E290, 0x1E2AE}, {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E4D0, 0x1E4F9},
    {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE},
    {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B}, {0x1E950, 0x1E959},
    {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03},
    {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27},
    {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B},
    {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B},
    {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57},
    {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F},
    {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72},
    {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89},
    {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB},
    {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE},
    {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD},
    {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F6D7}, {0x1F6DC, 0x1F6EC}, {0x1F6F0, 0x1F6FC},
    {0x1F700, 0x1F776}, {0x1F77B, 0x1F7D9}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
    {0x1F800, 0x1F80B}, {0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887},
    {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D},
    {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5},
    {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x1FB00, 0x1FB92},
    {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF}, {0xE0100, 0xE01EF},
};

constexpr char kLowerHex[] = "0123456789abcdef";
// Writes exactly `digits` lower-case hex digits, highest first, with leading zeros; bits above
// them are dropped. With v = 0xAD and digits = 4 the shifts are 12, 8, 4 and 0, which gives 00ad.
// `digits` may be at most 8, as a larger count would shift a 32-bit value by 32 or more.
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kLowerHex[(v >> shift) & 0xF]);
}

// The byte length of the character at the start of `s` for the prefix walkers: a valid
// character's size, or 1 for an invalid byte.
size_t CharSize(std::string_view s) {
  // `s` must not be empty, because its first byte is read unchecked. ASCII returns before the
  // decoder is called, which keeps walks over plain text cheap.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  return DecodeRune(s).size;
}

// One body for both string and string_view items. The separator goes in front of every item but
// the first, so an empty span gives an empty string and a single item comes back without a
// separator.
template <typename T>
std::string JoinImpl(std::span<const T> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UTF-8

void AppendRune(std::string* out, char32_t r) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form. The swap has to come before the size
  // tests, so that the replacement is itself encoded by the three-byte branch.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The lead byte carries the top 5 bits and the next byte the low 6. U+00B5 gives 0xC0 | 2 =
    // C2, then 0x80 | 0x35 = B5.
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // Splits 16 bits as 4, 6 and 6. U+FFFD becomes EF BF BD.
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    // Splits 21 bits as 3, 6, 6 and 6. U+1F600 becomes F0 9F 98 80.
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Stops at the first byte that does not decode; an empty string is valid. ASCII bytes are stepped
// over without a call to the decoder.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Both halves of the test are needed: text that really contains U+FFFD also decodes to
    // kRuneError, but with size 3, and is valid.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

// Appends to `out` without clearing it. Each turn of the outer loop copies one valid run and
// handles the single bad byte that ended it. For the bytes 61 FF 62 the first turn appends "a" and
// U+FFFD and drops two bytes, and the second appends "b" and returns. Two bad bytes in a row give
// two replacements, not one.
void AppendReplacingInvalidUTF8(std::string* out, std::string_view s) {
  while (!s.empty()) {
    // Runs of valid text are copied whole; each invalid byte becomes U+FFFD.
    size_t i = 0;
    // Alternates between skipping ASCII and decoding one longer character. It ends with `i` either
    // at the end of `s` or on an invalid byte; the size check after the copy tells the two apart.
    for (;;) {
      while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
      if (i == s.size()) break;
      const DecodedRune d = DecodeRune(s.substr(i));
      if (d.rune == kRuneError && d.size == 1) break;
      i += d.size;
    }
    out->append(s.substr(0, i));
    if (i == s.size()) return;
    AppendRune(out, kRuneError);
    // Drops the valid run and the one bad byte, so decoding resumes at the very next byte, which
    // may start a valid character.
    s.remove_prefix(i + 1);
  }
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  // Exact for valid text. Each invalid byte grows from one byte to three, so the string may still
  // have to reallocate.
  out.reserve(s.size());
  AppendReplacingInvalidUTF8(&out, s);
  return out;
}

// An invalid byte counts as one character, so the bytes 61 FF count as 2. An empty string never
// enters the loop, which keeps CharSize from being handed empty input.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += CharSize(s.substr(i))) ++n;
  return n;
}

// Cuts from the end without splitting a valid character, so the result can be shorter than
// `max_bytes`. For the bytes 61 C3 A9 and a limit of 2, "a" fits, the two-byte character would
// reach 3, and only "a" is returned.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t size = CharSize(s.substr(end));
    if (end + size > max_bytes) break;
    end += size;
  }
  return s.substr(0, end);
}

// Keeps the tail of `s`, again without splitting a valid character. For the bytes C3 A9 61 and a
// limit of 2, `start` is first 1, inside the two-byte character; the byte one back is its lead,
// its size 2 exceeds `back` = 1, and `start` moves to 2, leaving "a".
std::string_view TruncateBytesFront(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t start = s.size() - max_bytes;
  // A valid character that begins before `start` and runs past it is dropped whole. Its first
  // byte is the nearest byte before `start` that is no continuation byte, at most 3 back.
  for (size_t back = 1; back <= 3 && back <= start; ++back) {
    const unsigned char c = static_cast<unsigned char>(s[start - back]);
    // Continuation bytes have the form 10xxxxxx and cannot start a character, so the search goes
    // one byte further back. If all three bytes looked at are of this kind, `start` stays where it
    // is.
    if ((c & 0xC0) == 0x80) continue;
    const size_t size = ValidMultiByteSize(s.substr(start - back));
    // A size no larger than `back` means the character ends at or before `start`, so there is
    // nothing to skip. Otherwise the cut moves past its remaining size - back bytes.
    if (size > back) start += size - back;
    break;
  }
  return s.substr(start);
}

// An invalid byte uses up one of the `max_runes`, in line with RuneCount. Text with fewer
// characters than the limit is returned whole, and a limit of 0 gives an empty view.
std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t end = 0;
  for (size_t n = 0; n < max_runes && end < s.size(); ++n) end += CharSize(s.substr(end));
  return s.substr(0, end);
}

// ---------------------------------------------------------------------------------------------
// Quoting

bool IsPrint(char32_t r) {
  // ASCII is answered without the table: space through tilde print, control characters and 0x7F do
  // not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(kPrintRanges);
  // Finds the first range that starts after `r`; as the ranges are sorted and disjoint, only the
  // one before it can contain `r`. For 0xAD the search stops at {0xAE, 0x377}, the step back lands
  // on {0xA1, 0xAC}, and 0xAD lies above its upper end, so the answer is false.
  const auto* it =
      std::upper_bound(std::begin(kPrintRanges), end, r,
                       [](char32_t v, const RuneRange& range) { return v < range.lo; });
  // Without this check the step back would leave the array if no range started at or below `r`.
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

// Appends `s` in double quotes, with everything unprintable escaped. The order of the tests
// matters: invalid bytes first, then the quote and backslash, then printable characters, and only
// what remains reaches the escapes in the switch. Printable characters outside ASCII are copied as
// they are.
void AppendQuote(std::string* out, std::string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    // Shows the raw byte itself, so its value is not lost in a replacement character. A real
    // U+FFFD has size 3, passes this test and is copied as printable.
    if (d.rune == kRuneError && d.size == 1) {
      *out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += d.size;
    char32_t r = d.rune;
    // Both characters are printable, so this has to come before the IsPrint test, which would copy
    // them without their backslash.
    if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        *out += "\\a";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\v':
        *out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          *out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          *out += "\\u";
          AppendHex(out, r, 4);
        } else {
          *out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Leaves room for the two quotes; escapes can make the string grow further.
  out.reserve(s.size() + 2);
  AppendQuote(&out, s);
  return out;
}

// ---------------------------------------------------------------------------------------------
// %v

namespace internal {

// Quotes text for the messages of ParseDuration, more bluntly than AppendQuote: every byte outside
// ASCII is written in hex even when it belongs to a printable character, and control characters
// below the space get no short names. U+00B5 comes out as \xc2\xb5 and a newline as \x0a.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // An invalid byte has width 1, so it is escaped alone; a valid character has all its bytes
      // escaped in one go.
      size_t width = c >= 0x80 ? DecodeRune(s.substr(i)).size : 1;
      for (size_t j = 0; j < width; ++j) {
        out += "\\x";
        AppendHex(&out, static_cast<unsigned char>(s[i + j]), 2);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace internal

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

// Items are neither quoted nor escaped, so one that contains a space looks like two. An empty list
// gives "[]".
std::string FormatList(std::span<const std::string> items) {
  return "[" + JoinImpl(items, " ") + "]";
}

std::string FormatList(std::span<const std::string_view> items) {
  return "[" + JoinImpl(items, " ") + "]";
}

// ---------------------------------------------------------------------------------------------
// Durations

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built from the right, as the unit letters follow their numbers.
  char buf[32];
  // `w` is the index of the first byte in use: each write lowers it and then stores, and the
  // finished text is buf[w] up to the end. The longest result, -2562047h47m16.854775808s, takes 25
  // of the 32 bytes.
  size_t w = sizeof buf;
  const int64_t count = d.count();
  const bool neg = count < 0;
  // The magnitude as unsigned, so the most negative value works too.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  // Writes the lowest `prec` decimal digits of `v` as a fraction without trailing zeros (and no
  // point when they are all zero); returns v with those digits removed.
  const auto frac = [&](uint64_t v, int prec) {
    // Digits come out lowest first, so trailing zeros are met before anything else and skipped
    // until a nonzero digit sets `print`; from then on zeros are kept. With v = 1500 and prec = 3
    // the digits are 0, 0, 5: only ".5" is written and 1 is returned. With prec = 0 nothing is
    // written.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  // The body runs before the test so that zero still writes a digit, as the seconds in "1m0s"
  // need.
  const auto integer = [&](uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  };

  constexpr uint64_t kSecond = 1'000'000'000;
  // Below one second a single unit is used, the largest that leaves a nonzero whole part. `prec`
  // is the number of decimal digits between nanoseconds and that unit: 1500 ns takes prec = 3 and
  // becomes 1.5 with the microsecond unit.
  if (u < kSecond) {
    int prec;
    buf[--w] = 's';
    // Zero has no largest fitting unit, so it gets the fixed form "0s".
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The second byte of the pair is stored first, because the buffer fills from the right.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    // Seconds are always written, minutes and hours only when something is left for them. For
    // 5,400,000,000,000 ns the fraction is empty and u = 5400: that writes "0s", then 90 minutes
    // leave "30m" and 1 hour, giving "1h30m0s". Hours are the largest unit and are not reduced
    // further.
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  // The sign is written last because it stands leftmost.
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // `s` is consumed as parsing goes on, so the whole input is kept for the error messages.
  const std::string_view orig = s;
  const auto invalid = [&] {
    return Fail(Error("time: invalid duration " + internal::TimeQuote(orig)));
  };
  // The magnitude of the lowest int64 value, one more than the highest. The checks on each number
  // let this value through, because whether it fits depends on the sign, which is weighed only at
  // the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;

  bool neg = false;
  // One sign is accepted, in front of the whole duration. A later one, as in "1h-5m", is read as
  // part of the unit "h-" and refused as unknown.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "+0" and "-0"
  // pass too, while "00" fails for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  // Each turn reads one number with its unit and adds it to `total`. Units may come in any order
  // and may repeat, so "1m1m" is two minutes.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so that v * 10 plus a digit stays within 64 bits; the test
      // after it then compares a true value with the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    // Records whether there were digits before the point; `post` does the same for those after it.
    // Either is enough, so "5.s" and ".5s" are accepted and ".s" is not.
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what fits are read but ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once a digit no longer fits, the rest are only stepped over. `f` and `scale` stop
        // growing together, so f / scale remains the fraction, merely cut short.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next number.
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    // The text ended, or another point followed, right after a number: "15" and "1.2.3s" both end
    // up here.
    if (u == 0) return Fail(Error("time: missing unit in duration " + internal::TimeQuote(orig)));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    // Unit names are matched exactly, so "S" or a name with a space in it is unknown. Microseconds
    // have three spellings: with the letter u, with the micro sign U+00B5, which FormatDuration
    // writes, and with the Greek letter mu, U+03BC.
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\u00B5s" || unit_text == "\u03BCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Fail(Error("time: unknown unit " + internal::TimeQuote(unit_text) + " in duration " +
                        internal::TimeQuote(orig)));
    }
    // Dividing the limit avoids a product that wraps. For hours the quotient is 2562047, so
    // "2562048h" is refused before the multiplication.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // The conversion drops anything below a nanosecond, so "0.5ns" adds 0. For "1.5h", f = 5 and
    // scale = 10, which adds 5 * 360,000,000,000 ns to the one hour already in `v`.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Has to come before the check for positive values: a total of exactly 2^63 is valid here and
  // becomes the lowest int64 value. Negating as unsigned avoids signed overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// ---------------------------------------------------------------------------------------------
// White space and strings

bool IsSpace(char32_t r) {
  // Characters up to 0xFF are settled here, including two outside ASCII: U+0085, next line, and
  // U+00A0, the no-break space.
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  // The range ends at U+200A, so the zero-width space U+200B does not count as white space.
  if (r >= 0x2000 && r <= 0x200A) return true;
  switch (r) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {

// The size of the white-space character at the start of `s`, or 0 when it starts otherwise.
size_t SpaceAt(std::string_view s) {
  // `s` must not be empty. Working on decoded characters matters for values such as 0x85 and 0xA0:
  // as code points they are white space, but as stray bytes they are invalid and give 0.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  DecodedRune d = DecodeRune(s);
  if (d.rune == kRuneError && d.size == 1) return 0;
  return IsSpace(d.rune) ? d.size : 0;
}

// The last character of `s`, decoded as DecodeRune would decode it from its first byte; an
// invalid or cut sequence at the end gives {kRuneError, 1}.
DecodedRune DecodeLastRune(std::string_view s) {
  // `s` must not be empty. The code steps back over continuation bytes to a possible first byte,
  // then decodes forward from there.
  const size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<char32_t>(s[end - 1]), 1};
  // A character has at most 4 bytes, so the walk back stops there; a long run of continuation
  // bytes does not make it scan the whole string.
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The decoded character must end exactly where `s` does. For C3 A9 A9 the walk reaches C3, which
  // decodes to size 2 and leaves one stray byte at the end, so the last character is reported as
  // invalid.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

// The size of the white-space character that ends `s`, or 0.
size_t SpaceBefore(std::string_view s) {
  // Callers pass a non-empty `s`, as DecodeLastRune requires. An invalid ending gives 0, which
  // stops TrimSpace there.
  DecodedRune d = DecodeLastRune(s);
  if (d.rune == kRuneError && d.size == 1) return 0;
  return IsSpace(d.rune) ? d.size : 0;
}

}  // namespace

// Takes white space off the front first, then off the back, one character at a time. Text made
// only of white space is used up by the first loop, and the second does not run. An invalid byte
// at either end stops the trimming on that side.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = SpaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = SpaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise `start` is where the current one began. Runs of
  // white space and white space at the ends thus produce no empty fields: " a  b " gives "a" and
  // "b", and blank text gives an empty list.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t space = SpaceAt(s.substr(i));
    if (space > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      i += CharSize(s.substr(i));
    }
  }
  // Closes a field that runs up to the end of the text, with no white space after it to do so.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into characters, with each invalid byte on its own, and empty text
  // then gives no items. It needs its own loop because find would match the empty string at
  // `start` again and again without moving on.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = CharSize(s.substr(i));
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  // Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b". There is always one piece
  // more than there are separators, so empty text gives a single empty string.
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Cuts at '\n' only, so a '\r' before it stays in the line. A final newline adds an empty last
// line: "a\n" gives "a" and "". Unlike Split, it returns views into `s`.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) break;
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// Two overloads are needed because a span of strings does not convert to a span of string_views.
std::string Join(std::span<const std::string> items, std::string_view sep) {
  return JoinImpl(items, sep);
}

std::string Join(std::span<const std::string_view> items, std::string_view sep) {
  return JoinImpl(items, sep);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` matches before each character and at the end: "ab" with "-" gives "-a-b-".
  // Stepping by CharSize keeps `to` from landing inside a valid character. As in Split, the search
  // loop below would never move on with an empty pattern.
  if (from.empty()) {
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      size_t n = CharSize(s.substr(i));
      out.append(s.substr(i, n));
      out.append(to);
      i += n;
    }
    return out;
  }
  // Matches are taken from left to right without overlap, and inserted text is not searched again.
  // Replacing "aa" by "b" in "aaa" gives "ba".
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Changes only the bytes A to Z, whatever the locale. The bytes of longer UTF-8 characters are all
// 0x80 or above, so they stay intact and the length does not change.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// HTTP

namespace {

// One row of the table StatusText searches; `text` refers to a string literal.
struct StatusEntry {
  int code;
  std::string_view text;
};
// Sorted by code.
constexpr StatusEntry kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// Uses a binary search, so a new code must go in at its sorted place. The search gives the first
// entry not below `code`, which need not be equal: 306 lands on 307 and returns an empty view. A
// code above 511 lands on `end`, which is why that is tested before the entry is read.
std::string_view StatusText(int code) {
  const auto* end = std::end(kStatusTexts);
  const auto* it = std::lower_bound(std::begin(kStatusTexts), end, code,
                                    [](const StatusEntry& e, int c) { return e.code < c; });
  return it != end && it->code == code ? it->text : std::string_view();
}

}  // namespace base
