// Grisu2 (Loitsch, "Printing Floating-Point Numbers Quickly and Accurately
// with Integers", PLDI 2010) with 64-bit integers: the value's rounding
// interval is scaled by a cached power of ten into a range where its
// integral and fractional digits can be cut with shifts, and the digits are
// generated until the interval is left, then nudged towards the value.
// Every choice below (the boundaries narrowed by one unit each side, the
// cached power picked for the upper boundary's exponent, the rounding
// loop) decides which digits come out where Grisu2 is not shortest, and so
// the bytes the pages get.
#include "models/json/grisu2.h"

#include <array>
#include <cmath>
#include <bit>
#include <cstdint>
#include <cstring>

namespace mirava::models::json_detail {
namespace {

// f * 2^e
struct Fp {
    std::uint64_t f = 0;
    int e = 0;
};

Fp minus(Fp x, Fp y) { return {x.f - y.f, x.e}; }

// The upper 64 bits of the 128-bit product, rounded half up.
Fp times(Fp x, Fp y)
{
    const unsigned __int128 product = static_cast<unsigned __int128>(x.f) * y.f;
    const auto high = static_cast<std::uint64_t>(product >> 64);
    const auto low = static_cast<std::uint64_t>(product);
    return {high + (low >> 63), x.e + y.e + 64};
}

Fp normalized(Fp x)
{
    const int shift = std::countl_zero(x.f);
    return {x.f << shift, x.e - shift};
}

Fp with_exponent(Fp x, int e) { return {x.f << (x.e - e), e}; }

struct Boundaries {
    Fp w, minus, plus;
};

// The value and the midpoints to its neighbours, the lower one at the
// upper one's exponent.
Boundaries boundaries_of(double value)
{
    constexpr int SIGNIFICAND_BITS = 52;
    constexpr int BIAS = 1023 + SIGNIFICAND_BITS;
    constexpr std::uint64_t HIDDEN_BIT = std::uint64_t{1} << SIGNIFICAND_BITS;

    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint64_t exponent_bits = bits >> SIGNIFICAND_BITS;
    const std::uint64_t fraction = bits & (HIDDEN_BIT - 1);

    const Fp v = exponent_bits == 0 ? Fp{fraction, 1 - BIAS}
                                    : Fp{fraction + HIDDEN_BIT, static_cast<int>(exponent_bits) - BIAS};
    // At a power of two the lower neighbour is half as far away.
    const bool lower_is_closer = fraction == 0 && exponent_bits > 1;
    const Fp plus{2 * v.f + 1, v.e - 1};
    const Fp minus = lower_is_closer ? Fp{4 * v.f - 1, v.e - 2} : Fp{2 * v.f - 1, v.e - 1};
    const Fp plus_n = normalized(plus);
    return {normalized(v), with_exponent(minus, plus_n.e), plus_n};
}

struct CachedPower {
    std::uint64_t f;
    int e;
    int k;
};

// 10^k for k = -300, -292, ..., 324: the nearest 64-bit significand and its
// binary exponent.
constexpr std::array<CachedPower, 79> CACHED_POWERS = {{
    {0xAB70FE17C79AC6CA, -1060, -300}, {0xFF77B1FCBEBCDC4F, -1034, -292}, {0xBE5691EF416BD60C, -1007, -284},
    {0x8DD01FAD907FFC3C, -980, -276},  {0xD3515C2831559A83, -954, -268},  {0x9D71AC8FADA6C9B5, -927, -260},
    {0xEA9C227723EE8BCB, -901, -252},  {0xAECC49914078536D, -874, -244},  {0x823C12795DB6CE57, -847, -236},
    {0xC21094364DFB5637, -821, -228},  {0x9096EA6F3848984F, -794, -220},  {0xD77485CB25823AC7, -768, -212},
    {0xA086CFCD97BF97F4, -741, -204},  {0xEF340A98172AACE5, -715, -196},  {0xB23867FB2A35B28E, -688, -188},
    {0x84C8D4DFD2C63F3B, -661, -180},  {0xC5DD44271AD3CDBA, -635, -172},  {0x936B9FCEBB25C996, -608, -164},
    {0xDBAC6C247D62A584, -582, -156},  {0xA3AB66580D5FDAF6, -555, -148},  {0xF3E2F893DEC3F126, -529, -140},
    {0xB5B5ADA8AAFF80B8, -502, -132},  {0x87625F056C7C4A8B, -475, -124},  {0xC9BCFF6034C13053, -449, -116},
    {0x964E858C91BA2655, -422, -108},  {0xDFF9772470297EBD, -396, -100},  {0xA6DFBD9FB8E5B88F, -369, -92},
    {0xF8A95FCF88747D94, -343, -84},   {0xB94470938FA89BCF, -316, -76},   {0x8A08F0F8BF0F156B, -289, -68},
    {0xCDB02555653131B6, -263, -60},   {0x993FE2C6D07B7FAC, -236, -52},   {0xE45C10C42A2B3B06, -210, -44},
    {0xAA242499697392D3, -183, -36},   {0xFD87B5F28300CA0E, -157, -28},   {0xBCE5086492111AEB, -130, -20},
    {0x8CBCCC096F5088CC, -103, -12},   {0xD1B71758E219652C, -77, -4},     {0x9C40000000000000, -50, 4},
    {0xE8D4A51000000000, -24, 12},     {0xAD78EBC5AC620000, 3, 20},       {0x813F3978F8940984, 30, 28},
    {0xC097CE7BC90715B3, 56, 36},      {0x8F7E32CE7BEA5C70, 83, 44},      {0xD5D238A4ABE98068, 109, 52},
    {0x9F4F2726179A2245, 136, 60},     {0xED63A231D4C4FB27, 162, 68},     {0xB0DE65388CC8ADA8, 189, 76},
    {0x83C7088E1AAB65DB, 216, 84},     {0xC45D1DF942711D9A, 242, 92},     {0x924D692CA61BE758, 269, 100},
    {0xDA01EE641A708DEA, 295, 108},    {0xA26DA3999AEF774A, 322, 116},    {0xF209787BB47D6B85, 348, 124},
    {0xB454E4A179DD1877, 375, 132},    {0x865B86925B9BC5C2, 402, 140},    {0xC83553C5C8965D3D, 428, 148},
    {0x952AB45CFA97A0B3, 455, 156},    {0xDE469FBD99A05FE3, 481, 164},    {0xA59BC234DB398C25, 508, 172},
    {0xF6C69A72A3989F5C, 534, 180},    {0xB7DCBF5354E9BECE, 561, 188},    {0x88FCF317F22241E2, 588, 196},
    {0xCC20CE9BD35C78A5, 614, 204},    {0x98165AF37B2153DF, 641, 212},    {0xE2A0B5DC971F303A, 667, 220},
    {0xA8D9D1535CE3B396, 694, 228},    {0xFB9B7CD9A4A7443C, 720, 236},    {0xBB764C4CA7A44410, 747, 244},
    {0x8BAB8EEFB6409C1A, 774, 252},    {0xD01FEF10A657842C, 800, 260},    {0x9B10A4E5E9913129, 827, 268},
    {0xE7109BFBA19C0C9D, 853, 276},    {0xAC2820D9623BF429, 880, 284},    {0x80444B5E7AA7CF85, 907, 292},
    {0xBF21E44003ACDD2D, 933, 300},    {0x8E679C2F5E44FF8F, 960, 308},    {0xD433179D9C8CB841, 986, 316},
    {0x9E19DB92B4E31BA9, 1013, 324},
}};

// The scaled upper boundary's exponent falls in [alpha, gamma]: its
// integral part then fits 32 bits and its fraction can be cut off by a
// shift.
constexpr int ALPHA = -60;

CachedPower cached_power_for(int e)
{
    const int f = ALPHA - e - 1;
    // ceil(f * log10(2)), 78913 / 2^18 being log10(2) to enough places.
    const int k = (f * 78913) / (1 << 18) + static_cast<int>(f > 0);
    const int index = (300 + k + 7) / 8;
    return CACHED_POWERS[static_cast<std::size_t>(index)];
}

// The number of decimal digits of n and the power of ten of its first.
int digit_count(std::uint32_t n, std::uint32_t& first_power)
{
    int digits = 10;
    first_power = 1'000'000'000;
    while (digits > 1 && n < first_power) {
        --digits;
        first_power /= 10;
    }
    return digits;
}

// Moves the last digit down while that brings the digits nearer the value
// and keeps them inside the interval.
void round_towards_value(char* digits, int length, std::uint64_t dist, std::uint64_t delta, std::uint64_t rest,
                         std::uint64_t ten_k)
{
    while (rest < dist && delta - rest >= ten_k && (rest + ten_k < dist || dist - rest > rest + ten_k - dist)) {
        --digits[length - 1];
        rest += ten_k;
    }
}

// Digits of a number in [low, high] near w, all three scaled alike; the
// value is digits * 10^decimal_exponent.
void generate_digits(char* digits, int& length, int& decimal_exponent, Fp low, Fp w, Fp high)
{
    std::uint64_t delta = minus(high, low).f;
    std::uint64_t dist = minus(high, w).f;

    const int shift = -high.e;
    const std::uint64_t one = std::uint64_t{1} << shift;
    auto integral = static_cast<std::uint32_t>(high.f >> shift);
    std::uint64_t fraction = high.f & (one - 1);

    std::uint32_t power = 1;
    int remaining = digit_count(integral, power);
    while (remaining > 0) {
        digits[length++] = static_cast<char>('0' + integral / power);
        integral %= power;
        --remaining;
        const std::uint64_t rest = (std::uint64_t{integral} << shift) + fraction;
        if (rest <= delta) {
            decimal_exponent += remaining;
            round_towards_value(digits, length, dist, delta, rest, std::uint64_t{power} << shift);
            return;
        }
        power /= 10;
    }

    int fraction_digits = 0;
    for (;;) {
        fraction *= 10;
        digits[length++] = static_cast<char>('0' + (fraction >> shift));
        fraction &= one - 1;
        ++fraction_digits;
        delta *= 10;
        dist *= 10;
        if (fraction <= delta)
            break;
    }
    decimal_exponent -= fraction_digits;
    round_towards_value(digits, length, dist, delta, fraction, one);
}

// A positive finite value's digits and decimal exponent.
void grisu2(char* digits, int& length, int& decimal_exponent, double value)
{
    const Boundaries b = boundaries_of(value);
    const CachedPower cached = cached_power_for(b.plus.e);
    const Fp c{cached.f, cached.e};
    const Fp w = times(b.w, c);
    const Fp low = times(b.minus, c);
    const Fp high = times(b.plus, c);
    // One unit in from each end: the scaled ends are off by at most one.
    decimal_exponent = -cached.k;
    generate_digits(digits, length, decimal_exponent, Fp{low.f + 1, low.e}, w, Fp{high.f - 1, high.e});
}

void append_exponent(std::string& out, int e)
{
    out += e < 0 ? '-' : '+';
    const int magnitude = e < 0 ? -e : e;
    if (magnitude < 10)
        out += '0';
    out += std::to_string(magnitude);
}

}  // namespace

void append_grisu2_double(std::string& out, double value)
{
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    char digits[32];
    int k = 0;
    int decimal_exponent = 0;
    grisu2(digits, k, decimal_exponent, value);
    const std::string_view d(digits, static_cast<std::size_t>(k));
    constexpr int MIN_EXP = -4;
    constexpr int MAX_EXP = 15;
    const int n = k + decimal_exponent;  // where the point goes
    if (k <= n && n <= MAX_EXP) {
        out += d;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= MAX_EXP) {
        out += d.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += d.substr(static_cast<std::size_t>(n));
    } else if (MIN_EXP < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += d;
    } else {
        out += d.substr(0, 1);
        if (k > 1) {
            out += '.';
            out += d.substr(1);
        }
        out += 'e';
        append_exponent(out, n - 1);
    }
}

}  // namespace mirava::models::json_detail
