// Writes small 24-bit BMP files byte by byte, independently of the program's own codec, so that
// tests of the image object and of image kernels have known pixels to read.
#ifndef KELVO_TESTS_BMP_FIXTURE_H
#define KELVO_TESTS_BMP_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
    uint8_t R, G, B;
};

// Bytes of an uncompressed 24-bit bottom-up BMP of Pixels (rows top to bottom).
inline std::string BmpBytes(int Width, int Height, const std::vector<Rgb> &Pixels)
{
    const int RowBytes = (3 * Width + 3) / 4 * 4;
    const uint32_t ImageBytes = (uint32_t)(RowBytes * Height);
    std::string Out;
    auto U16 = [&](uint32_t v) { Out += (char)(v & 0xFF); Out += (char)((v >> 8) & 0xFF); };
    auto U32 = [&](uint32_t v) { U16(v & 0xFFFF); U16(v >> 16); };
    Out += "BM";
    U32(14 + 40 + ImageBytes);
    U32(0);
    U32(14 + 40);
    U32(40);
    U32((uint32_t)Width);
    U32((uint32_t)Height);
    U16(1);
    U16(24);
    U32(0); // no compression
    U32(ImageBytes);
    U32(2835);
    U32(2835);
    U32(0);
    U32(0);
    for (int y = Height - 1; y >= 0; y--) {
        for (int x = 0; x < Width; x++) {
            const Rgb &P = Pixels[(size_t)(x + Width * y)];
            Out += (char)P.B;
            Out += (char)P.G;
            Out += (char)P.R;
        }
        Out.append((size_t)(RowBytes - 3 * Width), '\0');
    }
    return Out;
}

#endif
