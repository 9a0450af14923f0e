// Draws the program's icons and pictures and writes them as PNG (and BMP for
// the box logos). Run at build time:  kovra_icongen <output folder>
//
// Layout written:
//   icons/<id>.png        pictures registered under their resource ids
//   toolbar/<command>.png the main toolbar's buttons, by command id
//   about.bmp, sysinfo.bmp logos of the about and system-information boxes
//
// kovra_icongen --theme <folder> <name> writes the program's icon in the
// desktop icon theme's layout instead: <folder>/<n>x<n>/apps/<name>.png.
#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// An RGBA colour, opaque unless a is lowered.
struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;
};

constexpr Color kWhite{255, 255, 255};
constexpr Color kGrey{170, 176, 184};
constexpr Color kDarkGrey{90, 96, 104};
constexpr Color kBlue{31, 111, 209};
constexpr Color kDeepBlue{16, 64, 140};
constexpr Color kGreen{46, 157, 58};
constexpr Color kRed{214, 48, 49};
constexpr Color kYellow{247, 200, 66};
constexpr Color kOrange{240, 140, 30};

// An RGBA picture, 4 bytes per pixel, row by row from the top, starting fully transparent. Each
// shape method describes its area as an inside test and hands it to Fill with a bounding box. Fill
// antialiases by sampling, and Blend lays the colour over what is already there with source-over
// alpha.
class Canvas {
public:
    // Pixels start at zero, so alpha is 0 everywhere: anything not painted stays transparent in
    // the PNG and becomes white in the BMP.
    Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w * h) * 4, 0) {}
    int width() const { return w_; }
    int height() const { return h_; }
    const std::vector<uint8_t>& pixels() const { return px_; }

    // Paints every pixel by the share of 4x4 sample points inside the shape.
    void Fill(const std::function<bool(double, double)>& inside, Color c, double bx0 = -1e9, double by0 = -1e9,
              double bx1 = 1e9, double by1 = 1e9)
    {
        // The box is clipped to the canvas, and without a box the defaults cover the whole canvas.
        // The +1 on the far edge takes in the pixel that holds a fractional end.
        int xs = std::max(0, static_cast<int>(std::floor(bx0))), ys = std::max(0, static_cast<int>(std::floor(by0)));
        int xe = std::min(w_, static_cast<int>(std::ceil(bx1)) + 1),
            ye = std::min(h_, static_cast<int>(std::ceil(by1)) + 1);
        for (int y = ys; y < ye; ++y) {
            for (int x = xs; x < xe; ++x) {
                int hits = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) hits += inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0) ? 1 : 0;
                // Coverage is hits / 16, so a pixel half inside a shape gets 8 hits and is blended
                // at 0.5.
                if (hits) Blend(x, y, c, hits / 16.0);
            }
        }
    }
    void Rect(double x0, double y0, double x1, double y1, Color c)
    {
        // A half-open test: Rect(0, 0, 2, 2) covers exactly pixels 0 and 1 in each direction.
        Fill([=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; }, c, x0, y0, x1, y1);
    }
    void RoundRect(double x0, double y0, double x1, double y1, double r, Color c)
    {
        Fill(
            [=](double x, double y) {
                if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
                // Clamping finds the nearest point of the rectangle shrunk by r. A point within r
                // of it is inside, which rounds the corners and leaves the straight edges as they
                // are.
                double cx = std::clamp(x, x0 + r, x1 - r);
                double cy = std::clamp(y, y0 + r, y1 - r);
                return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
            },
            c, x0, y0, x1, y1);
    }
    void Circle(double cx, double cy, double r, Color c)
    {
        Fill([=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }, c, cx - r, cy - r,
             cx + r, cy + r);
    }
    void Ring(double cx, double cy, double r, double width, Color c)
    {
        Fill(
            [=](double x, double y) {
                double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
                // The band lies between r - width and r, so the width grows inward from the outer
                // radius.
                return d <= r && d >= r - width;
            },
            c, cx - r, cy - r, cx + r, cy + r);
    }
    void Line(double x0, double y0, double x1, double y1, double width, Color c)
    {
        double dx = x1 - x0, dy = y1 - y0;
        double len2 = dx * dx + dy * dy;
        Fill(
            [=](double x, double y) {
                // t is the point's projection on the segment, clamped to its ends, which gives
                // round caps. A zero-length line becomes a dot whose diameter is width.
                double t = len2 > 0 ? std::clamp(((x - x0) * dx + (y - y0) * dy) / len2, 0.0, 1.0) : 0.0;
                double px = x0 + t * dx - x, py = y0 + t * dy - y;
                // Compared with (width / 2)^2, so width is the full stroke thickness.
                return px * px + py * py <= width * width / 4;
            },
            c, std::min(x0, x1) - width, std::min(y0, y1) - width, std::max(x0, x1) + width, std::max(y0, y1) + width);
    }
    void Polygon(const std::vector<std::pair<double, double>>& pts, Color c)
    {
        // No box is passed, so every canvas pixel is sampled. The lambda holds pts by reference,
        // which stays valid while Fill runs.
        Fill(
            [&pts](double x, double y) {
                bool in = false;
                // Even-odd crossing test: each edge from pts[j] to pts[i] that straddles y and
                // lies right of x flips the state. j starts at the last point, so the polygon
                // closes, and the straddle check keeps yj - yi from being zero.
                for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
                    auto [xi, yi] = pts[i];
                    auto [xj, yj] = pts[j];
                    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
                }
                return in;
            },
            c);
    }
    // A vertical gradient over the whole canvas.
    void Gradient(Color top, Color bottom)
    {
        for (int y = 0; y < h_; ++y) {
            // A one-row canvas takes the top colour.
            double t = h_ > 1 ? static_cast<double>(y) / (h_ - 1) : 0;
            // Channels are interpolated as doubles and truncated by the cast.
            Color c{static_cast<uint8_t>(top.r + (bottom.r - top.r) * t),
                    static_cast<uint8_t>(top.g + (bottom.g - top.g) * t),
                    static_cast<uint8_t>(top.b + (bottom.b - top.b) * t), 255};
            for (int x = 0; x < w_; ++x) Blend(x, y, c, 1.0);
        }
    }
    // Copies another canvas over this one at (dx, dy), blending by its alpha.
    void Blit(const Canvas& src, int dx, int dy)
    {
        for (int y = 0; y < src.h_; ++y) {
            for (int x = 0; x < src.w_; ++x) {
                int tx = x + dx, ty = y + dy;
                if (tx < 0 || ty < 0 || tx >= w_ || ty >= h_) continue;
                const uint8_t* p = &src.px_[static_cast<size_t>(y * src.w_ + x) * 4];
                // The source alpha becomes the cover of an opaque colour, so a half-transparent
                // source pixel mixes half into the target; fully transparent pixels are skipped.
                if (p[3]) Blend(tx, ty, Color{p[0], p[1], p[2], 255}, p[3] / 255.0);
            }
        }
    }
    // Text in the 5x7 pixel font, each font pixel `scale` wide.
    void Text(const std::string& text, double x, double y, double scale, Color c);

private:
    void Blend(int x, int y, Color c, double cover)
    {
        uint8_t* p = &px_[static_cast<size_t>(y * w_ + x) * 4];
        // Source-over compositing: sa is the effective source alpha and oa the resulting alpha.
        // Colours are weighted by their alphas and divided by oa, so they stay unpremultiplied.
        // For example, an opaque colour at cover 0.5 over a transparent pixel gives alpha 0.5 and
        // the pure source colour.
        double sa = c.a / 255.0 * cover;
        double da = p[3] / 255.0;
        double oa = sa + da * (1 - sa);
        // Both transparent means nothing to show, and returning here keeps the division by oa from
        // being by zero.
        if (oa <= 0) return;
        auto mix = [&](uint8_t s, uint8_t d) {
            return static_cast<uint8_t>(std::lround((s * sa + d * da * (1 - sa)) / oa));
        };
        p[0] = mix(c.r, p[0]);
        p[1] = mix(c.g, p[1]);
        p[2] = mix(c.b, p[2]);
        p[3] = static_cast<uint8_t>(std::lround(oa * 255));
    }

    int w_, h_;
    std::vector<uint8_t> px_;
};

// One character of the 5x7 font: seven rows of five marks, with '#' for a lit pixel.
struct Glyph {
    char ch;
    std::array<const char*, 7> rows;
};

// Only these characters can be drawn; any other gets no glyph and leaves a blank cell.
const Glyph kFont[] = {
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
    {'+', {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."}},
    {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
};

void Canvas::Text(const std::string& text, double x, double y, double scale, Color c)
{
    // One fill for the whole text, so that neighbouring font pixels leave no seams;
    // whole-pixel placement keeps the strokes sharp.
    x = std::round(x);
    y = std::round(y);
    std::vector<const Glyph*> glyphs;
    for (char ch : text) {
        const Glyph* g = nullptr;
        // The last matching glyph wins, and a character with none stays null and draws as a gap.
        for (const auto& candidate : kFont)
            if (candidate.ch == ch) g = &candidate;
        glyphs.push_back(g);
    }
    Fill(
        [&](double px, double py) {
            // Each character takes 6 font pixels across, 5 for the glyph and one blank column.
            // With scale 3, a point 20 pixels past x is cell 6.67, which is glyph 1, column 0.
            int row = static_cast<int>(std::floor((py - y) / scale));
            if (py < y || row < 0 || row >= 7) return false;
            double cell = (px - x) / scale;
            if (cell < 0) return false;
            int index = static_cast<int>(cell) / 6, col = static_cast<int>(cell) % 6;
            if (index >= static_cast<int>(glyphs.size()) || col >= 5 || !glyphs[index]) return false;
            return glyphs[index]->rows[row][col] == '#';
        },
        c, x, y, x + 6 * scale * static_cast<double>(text.size()), y + 7 * scale);
}

// ---- file writers -------------------------------------------------------------

uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0)
{
    // Built once on the first call: the table-driven CRC-32 that PNG chunks carry.
    static std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Inverting before and after lets a previous result be passed back in to continue over more
    // data.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    // A chunk is its data length, then the type and data, then a CRC taken over type and data but
    // not over the length.
    Put32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    Put32(out, Crc32(body.data(), body.size()));
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is checked too, so an error met while flushing also fails the write.
    return std::fclose(f) == 0 && ok;
}

// PNG with stored (uncompressed) deflate blocks: small icons, no library needed.
bool WritePng(const Canvas& c, const std::string& path)
{
    std::vector<uint8_t> raw;
    for (int y = 0; y < c.height(); ++y) {
        // Each row opens with filter byte 0 (no filtering), then width * 4 RGBA bytes.
        raw.push_back(0);
        auto row = c.pixels().begin() + static_cast<long>(y) * c.width() * 4;
        raw.insert(raw.end(), row, row + c.width() * 4);
    }
    // zlib header; the data follows as stored deflate blocks and ends with the checksum below.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t pos = 0;
    // The do-while writes at least one block, which is then marked final.
    do {
        // A stored block holds at most 65535 bytes. A 32x32 icon's 32 * (1 + 128) = 4128 bytes fit
        // in one, while a large preview sheet needs several.
        size_t n = std::min<size_t>(65535, raw.size() - pos);
        bool last = pos + n == raw.size();
        // The header takes a whole byte, so the block data starts byte-aligned; 1 marks the final
        // block.
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        // LEN in little-endian order, then its ones' complement.
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 of the uncompressed data, stored big-endian after the blocks as zlib requires.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    Put32(z, (b << 16) | a);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    Put32(ihdr, static_cast<uint32_t>(c.width()));
    Put32(ihdr, static_cast<uint32_t>(c.height()));
    // Bit depth 8 with the RGBA colour type, matching the canvas's 4 bytes per pixel, followed by
    // the default compression, filter and interlace bytes.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    Chunk(out, "IHDR", ihdr);
    Chunk(out, "IDAT", z);
    Chunk(out, "IEND", {});
    return WriteFile(path, out);
}

// 24-bit BMP, composed over white.
bool WriteBmp(const Canvas& c, const std::string& path)
{
    // BMP rows are padded to a multiple of 4 bytes: a 96-pixel row is 288 bytes and needs none,
    // while a 5-pixel row's 15 bytes become 16.
    int stride = (c.width() * 3 + 3) & ~3;
    uint32_t dataSize = static_cast<uint32_t>(stride * c.height());
    std::vector<uint8_t> out;
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto le16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    out.push_back('B');
    out.push_back('M');
    le32(54 + dataSize);
    le32(0);
    // Pixel data begins after the 14-byte file header and the 40-byte info header.
    le32(54);
    le32(40);
    le32(static_cast<uint32_t>(c.width()));
    // A positive height means rows are stored bottom-up, hence the loop from the last row.
    le32(static_cast<uint32_t>(c.height()));
    le16(1);
    le16(24);
    le32(0);
    le32(dataSize);
    le32(2835);
    le32(2835);
    le32(0);
    le32(0);
    for (int y = c.height() - 1; y >= 0; --y) {
        for (int x = 0; x < c.width(); ++x) {
            const uint8_t* p = &c.pixels()[static_cast<size_t>(y * c.width() + x) * 4];
            double a = p[3] / 255.0;
            // Channels go out in B, G, R order, each blended over white by its alpha, so alpha 0
            // gives 255.
            for (int ch = 2; ch >= 0; --ch) out.push_back(static_cast<uint8_t>(std::lround(p[ch] * a + 255 * (1 - a))));
        }
        for (int pad = c.width() * 3; pad < stride; ++pad) out.push_back(0);
    }
    return WriteFile(path, out);
}

// ---- pictures -------------------------------------------------------------------

// Signal bars: `level` of four filled, a letter naming the network, a cross for none.
Canvas SignalIcon(int level, Color color, const char* letter)
{
    Canvas c(24, 24);
    for (int i = 0; i < 4; ++i) {
        // Bars stand 4.2 apart on y = 22 and each grows 4.5 taller: the first is 5 high and the
        // fourth 18.5.
        double x0 = 7 + i * 4.2, h = 5 + i * 4.5;
        c.Rect(x0, 22 - h, x0 + 3.2, 22, i < level ? color : kGrey);
    }
    // The letter is grey when there is no signal.
    c.Text(letter, 1, 1, 1.0, level > 0 ? color : kDarkGrey);
    // Level 0 has no filled bar and gets a red cross on the left.
    if (level == 0) {
        c.Line(2, 13, 8, 21, 2.2, kRed);
        c.Line(8, 13, 2, 21, 2.2, kRed);
    }
    return c;
}

// Two arrows (up and down); grey when idle, coloured with a letter when connected.
Canvas ConnectionIcon(const char* letter, Color color)
{
    Canvas c(24, 24);
    // A null letter means idle: both arrows are grey and there is no badge.
    Color up = letter ? color : kGrey;
    Color down = letter ? kGreen : kGrey;
    c.Polygon({{9, 2}, {15, 9}, {11, 9}, {11, 15}, {7, 15}, {7, 9}, {3, 9}}, up);
    c.Polygon({{15, 22}, {9, 15}, {13, 15}, {13, 9}, {17, 9}, {17, 15}, {21, 15}}, down);
    if (letter) {
        // A white badge in the top-right corner sits behind the letter.
        c.RoundRect(14, 0, 24, 9, 2, kWhite);
        c.Text(letter, 16.5, 1, 1.0, color);
    }
    return c;
}

Canvas Envelope(int size, Color paper, Color edge)
{
    Canvas c(size, size);
    // Shapes are drawn on a 24-unit grid scaled to size, so 16 and 32 pixels give the same
    // envelope.
    double s = size / 24.0;
    c.RoundRect(2 * s, 5 * s, 22 * s, 19 * s, 1.5 * s, edge);
    c.Rect(3 * s, 6 * s, 21 * s, 18 * s, paper);
    // Two lines from the top corners meeting in the middle draw the flap.
    c.Line(3 * s, 6.5 * s, 12 * s, 13 * s, 1.4 * s, edge);
    c.Line(21 * s, 6.5 * s, 12 * s, 13 * s, 1.4 * s, edge);
    return c;
}

void Person(Canvas& c, double cx, double top, double s, Color color)
{
    c.Circle(cx, top + 4 * s, 3.5 * s, color);
    c.Fill(
        [=](double x, double y) {
            // The body is the upper half of an ellipse, 6.5 by 7 units, centred at top + 16 units.
            // No box is passed, so every pixel is sampled.
            double dx = (x - cx) / (6.5 * s), dy = (y - (top + 16 * s)) / (7 * s);
            return y <= top + 16 * s && dx * dx + dy * dy <= 1;
        },
        color);
}

Canvas Globe(int size, Color color)
{
    Canvas c(size, size);
    double s = size / 32.0, m = size / 2.0;
    c.Circle(m, m, 13 * s, color);
    c.Ring(m, m, 13 * s, 1.6 * s, kDeepBlue);
    c.Line(m, 3 * s, m, size - 3 * s, 1.5 * s, kWhite);
    c.Line(3 * s, m, size - 3 * s, m, 1.5 * s, kWhite);
    c.Fill(
        [=](double x, double y) {
            double dx = (x - m) / (6 * s), dy = (y - m) / (13 * s);
            double d = dx * dx + dy * dy;
            // A band between 0.72 and 1 of a 6 by 13 unit ellipse draws the meridian.
            return d <= 1 && d >= 0.72;
        },
        kWhite);
    return c;
}

Canvas ProgramIcon(int size)
{
    Canvas c(size, size);
    double s = size / 32.0;
    c.RoundRect(1 * s, 1 * s, 31 * s, 31 * s, 6 * s, kBlue);
    // A partly transparent arc centred on the bottom-left corner; alpha 110 lets the blue show
    // through.
    c.Ring(1 * s, 31 * s, 26 * s, 2.2 * s, Color{255, 255, 255, 110});
    // Font scale 3 per 32 units: at 32 pixels the letter is 15 by 21.
    c.Text("K", 8.5 * s, 6 * s, 3.0 * s, kWhite);
    return c;
}

Canvas HelpIcon(int size)
{
    Canvas c(size, size);
    double s = size / 32.0;
    c.Circle(16 * s, 16 * s, 14 * s, kBlue);
    c.Text("?", 8.5 * s, 5.5 * s, 3.0 * s, kWhite);
    return c;
}

Canvas DialIcon(int size)
{
    Canvas c = Globe(size, kBlue);
    double s = size / 32.0;
    c.Polygon({{18 * s, 20 * s}, {30 * s, 20 * s}, {30 * s, 31 * s}}, kGreen);
    c.Line(17 * s, 30 * s, 27 * s, 22 * s, 3 * s, kGreen);
    return c;
}

// Dial-up: hang up (the globe with a red cross).
Canvas HangUpIcon(int size)
{
    Canvas c = Globe(size, kBlue);
    double s = size / 32.0;
    c.Line(18 * s, 19 * s, 30 * s, 31 * s, 3.5 * s, kRed);
    c.Line(30 * s, 19 * s, 18 * s, 31 * s, 3.5 * s, kRed);
    return c;
}

Canvas WriteMessageIcon(int size)
{
    Canvas c = Envelope(size, kWhite, kBlue);
    double s = size / 24.0;
    c.Line(13 * s, 21 * s, 22 * s, 8 * s, 2.6 * s, kOrange);
    c.Polygon({{11.5 * s, 23 * s}, {12.2 * s, 19.6 * s}, {14.6 * s, 21.3 * s}}, kDarkGrey);
    return c;
}

Canvas ContactSyncIcon(int size)
{
    Canvas c(size, size);
    double s = size / 32.0;
    Person(c, 11 * s, 4 * s, s, kBlue);
    Person(c, 21 * s, 9 * s, s, kGreen);
    c.Ring(16 * s, 16 * s, 15 * s, 2 * s, Color{46, 157, 58, 150});
    c.Polygon({{26 * s, 2 * s}, {31 * s, 8 * s}, {24 * s, 8 * s}}, kGreen);
    return c;
}

Canvas GroupIcon(int size)
{
    Canvas c(size, size);
    double s = size / 32.0;
    Person(c, 8 * s, 6 * s, 0.85 * s, kGrey);
    Person(c, 24 * s, 6 * s, 0.85 * s, kGrey);
    Person(c, 16 * s, 9 * s, 1.0 * s, kBlue);
    return c;
}

Canvas Banner()
{
    Canvas c(240, 50);
    c.Gradient(Color{62, 140, 230}, Color{16, 64, 140});
    // The rings are centred on the bottom edge, so only their upper halves show.
    for (int i = 0; i < 3; ++i) c.Ring(210, 50, 18.0 + i * 10, 3, Color{255, 255, 255, 90});
    c.Text("Kovra", 14, 11, 4.0, kWhite);
    return c;
}

Canvas LaunchLogo()
{
    Canvas c(176, 64);
    c.RoundRect(4, 10, 64, 54, 8, kBlue);
    c.Rect(58, 22, 72, 42, kDarkGrey);
    // Waves rising from the card's bottom edge, kept inside the card.
    for (int i = 0; i < 3; ++i) {
        double r = 10.0 + i * 8;
        c.Fill(
            [r](double x, double y) {
                double d = std::sqrt((x - 34) * (x - 34) + (y - 54) * (y - 54));
                // Only arcs above y = 50 and between x 8 and 60 are painted, which keeps them
                // inside the rounded card.
                return y <= 50 && x >= 8 && x <= 60 && d <= r && d >= r - 3;
            },
            Color{255, 255, 255, 200}, 4, 10, 64, 54);
    }
    c.Text("Kovra", 80, 18, 3.0, kDeepBlue);
    return c;
}

Canvas LaunchAnimation(int frame)
{
    Canvas c(96, 20);
    // Four dots; the one at index frame is larger and blue, the others grey.
    for (int i = 0; i < 4; ++i) c.Circle(12 + i * 24, 10, i == frame ? 7 : 5, i == frame ? kBlue : kGrey);
    return c;
}

Canvas BoxLogo(Color color)
{
    Canvas c(96, 96);
    c.Gradient(kWhite, Color{220, 232, 248});
    c.RoundRect(14, 14, 82, 82, 14, color);
    // The 64-pixel program icon lands at 16,16, over the rounded square.
    c.Blit(ProgramIcon(64), 16, 16);
    return c;
}

// A folder that already exists counts as success.
bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// The sizes desktops ask the icon theme for (menus, panels, launchers).
constexpr int kThemeSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

int WriteThemeIcons(const std::string& folder, const std::string& name)
{
    if (!MakeFolder(folder)) {
        std::perror(folder.c_str());
        return 1;
    }
    for (int size : kThemeSizes) {
        std::string dir = folder + "/" + std::to_string(size) + "x" + std::to_string(size);
        if (!MakeFolder(dir) || !MakeFolder(dir + "/apps")) {
            std::perror(dir.c_str());
            return 1;
        }
        if (!WritePng(ProgramIcon(size), dir + "/apps/" + name + ".png")) {
            std::fprintf(stderr, "cannot write %s/apps/%s.png\n", dir.c_str(), name.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // --theme is recognised only with exactly two further arguments.
    if (argc == 4 && std::string(argv[1]) == "--theme") return WriteThemeIcons(argv[2], argv[3]);
    // Besides the plain form, <out> --preview <png> is accepted, and the preview path is argv[3].
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--preview")) {
        std::fprintf(stderr, "usage: %s <output folder> [--preview <png>] | --theme <folder> <name>\n", argv[0]);
        return 2;
    }
    std::string out = argv[1];
    if (!MakeFolder(out) || !MakeFolder(out + "/icons") || !MakeFolder(out + "/toolbar")) {
        std::perror("mkdir");
        return 1;
    }
    struct Item {
        std::string name;
        Canvas canvas;
    };
    std::vector<Item> icons;
    // Pictures are collected first and written in one pass below, so a failed write is counted
    // rather than stopping the run.
    auto icon = [&](int id, Canvas c) { icons.push_back({"icons/" + std::to_string(id) + ".png", std::move(c)}); };

    // Status bar: GSM signal 133 (none), 134, 135, 136, 132; TD-SCDMA 150 (none) to 154.
    const int gsm[] = {133, 134, 135, 136, 132};
    // Each level pairs gsm[level] with 150 + level: level 0 is the no-signal picture and level 4
    // has all four bars filled.
    for (int level = 0; level < 5; ++level) {
        icon(gsm[level], SignalIcon(level, kGreen, "G"));
        icon(150 + level, SignalIcon(level, kBlue, "T"));
    }
    // Connection: 178 idle; connected by technology type 0 164, 1 186, 2 185, 3/4 181.
    icon(178, ConnectionIcon(nullptr, kGrey));
    icon(164, ConnectionIcon("T", kBlue));
    icon(186, ConnectionIcon("H", kOrange));
    icon(185, ConnectionIcon("G", kGreen));
    icon(181, ConnectionIcon("E", kDeepBlue));
    // Messages: 176 none, 177 new.
    icon(176, Envelope(24, kWhite, kGrey));
    {
        Canvas c = Envelope(24, kYellow, kOrange);
        c.Circle(19, 6, 4.5, kRed);
        icon(177, std::move(c));
    }
    // Program (window and tray) and the new-message tray icon.
    icon(128, ProgramIcon(32));
    {
        Canvas c = Envelope(32, kYellow, kOrange);
        c.Circle(25, 8, 6, kRed);
        c.Text("!", 22, 4.5, 1.0, kWhite);
        icon(139, std::move(c));
    }
    // Tab images: 167 internet, 166 messages, 168 contacts.
    icon(167, Globe(16, kBlue));
    icon(166, Envelope(16, kWhite, kBlue));
    {
        Canvas c(16, 16);
        Person(c, 8, 1, 0.6, kBlue);
        icon(168, std::move(c));
    }
    // Banner of the advertisement view.
    icon(179, Banner());
    // Launch page: logo 4002 and the animation 4008 to 4011.
    icon(4002, LaunchLogo());
    for (int f = 0; f < 4; ++f) icon(4008 + f, LaunchAnimation(f));

    // Main toolbar, 32 x 32: Dial, Write Message, Contact Synchronization, Group, Help.
    std::vector<std::pair<int, Canvas>> toolbar = {
        {33520, DialIcon(32)},  {33522, WriteMessageIcon(32)}, {33523, ContactSyncIcon(32)},
        {33524, GroupIcon(32)}, {33526, HelpIcon(32)},
    };
    // Picture resource 172: the five buttons side by side.
    Canvas strip(32 * static_cast<int>(toolbar.size()), 32);
    for (size_t i = 0; i < toolbar.size(); ++i) {
        strip.Blit(toolbar[i].second, 32 * static_cast<int>(i), 0);
        // Each button is also written alone under its command id, from a copy of its canvas.
        icons.push_back({"toolbar/" + std::to_string(toolbar[i].first) + ".png", toolbar[i].second});
    }
    // The strip is 5 x 32 = 160 pixels wide and 32 high.
    icon(172, strip);
    // Dial-up plug-in: the toolbar strips idle (2012) and busy (2019, hang up
    // in place of dial), and the status panel's pictures 2015 to 2018.
    icon(2012, strip);
    // The busy strip starts transparent. The hang-up picture takes slot 0, and the other buttons
    // keep their places.
    Canvas busy(strip.width(), strip.height());
    busy.Blit(HangUpIcon(32), 0, 0);
    for (size_t i = 1; i < toolbar.size(); ++i) busy.Blit(toolbar[i].second, 32 * static_cast<int>(i), 0);
    icon(2019, std::move(busy));
    icon(2018, DialIcon(24));
    icon(2017, SignalIcon(4, kBlue, "T"));
    icon(2016, WriteMessageIcon(24));
    icon(2015, ContactSyncIcon(24));
    // Counted across every PNG and the two BMPs; the preview sheet is not included.
    int failures = 0;
    for (const auto& item : icons) {
        if (!WritePng(item.canvas, out + "/" + item.name)) {
            std::fprintf(stderr, "cannot write %s\n", item.name.c_str());
            ++failures;
        }
    }
    if (argc == 4) {
        // A sheet of every picture, small ones enlarged four times, for looking at them.
        const int maxWidth = 900;
        struct Placed {
            const Canvas* canvas;
            int scale, x, y;
        };
        std::vector<Placed> placed;
        int x = 8, y = 8, rowHeight = 0, width = 0;
        for (const auto& item : icons) {
            // Pictures up to 32 pixels wide are shown four times larger.
            int scale = item.canvas.width() <= 32 ? 4 : 1;
            int w = item.canvas.width() * scale, h = item.canvas.height() * scale;
            // A row wraps when the next picture would pass maxWidth; a picture wider than that
            // still gets a row of its own.
            if (x + w > maxWidth) {
                x = 8;
                y += rowHeight + 8;
                rowHeight = 0;
            }
            placed.push_back({&item.canvas, scale, x, y});
            x += w + 8;
            rowHeight = std::max(rowHeight, h);
            // width follows the right edge, including the trailing 8-pixel gap.
            width = std::max(width, x);
        }
        Canvas sheet(width, y + rowHeight + 8);
        // A light grey background lets the transparent parts show.
        sheet.Rect(0, 0, sheet.width(), sheet.height(), Color{236, 236, 236});
        for (const auto& p : placed) {
            const auto& px = p.canvas->pixels();
            for (int yy = 0; yy < p.canvas->height(); ++yy)
                for (int xx = 0; xx < p.canvas->width(); ++xx) {
                    const uint8_t* q = &px[static_cast<size_t>(yy * p.canvas->width() + xx) * 4];
                    // Each source pixel becomes a scale x scale rectangle blended with its own
                    // alpha, and transparent ones leave the background.
                    if (q[3])
                        sheet.Rect(p.x + xx * p.scale, p.y + yy * p.scale, p.x + (xx + 1) * p.scale,
                                   p.y + (yy + 1) * p.scale, Color{q[0], q[1], q[2], q[3]});
                }
        }
        WritePng(sheet, argv[3]);
    }
    // Short-circuit: if about.bmp fails, sysinfo.bmp is not attempted, and either way failures
    // rises by one.
    if (!WriteBmp(BoxLogo(kBlue), out + "/about.bmp") || !WriteBmp(BoxLogo(kDeepBlue), out + "/sysinfo.bmp"))
        ++failures;
    // Exit status 1 when any file failed, 0 otherwise; bad usage has already returned 2.
    return failures ? 1 : 0;
}
