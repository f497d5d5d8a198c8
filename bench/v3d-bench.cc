// Packed V3D decoding against a memcpy of the decoded size.
#include "bench-run.hh"
#include "bench-util.hh"

#include <cstring>
#include <random>
#include <vector>

namespace {

const unsigned W = vorn::bench::sized(256u, 64u), H = W, D = vorn::bench::sized(32u, 4u);
// Widened before multiplying; one byte per voxel, so 256 x 256 x 32 gives 2097152 bytes.
const std::uint64_t cube_bytes = std::uint64_t{W} * H * D;

const std::string& fixture()
{
    static const std::string file = [] {
        // Runs of each kind: literals, differences and repeats, as a packer would emit them.
        std::string body;
        std::mt19937 rng(2);
        std::uint64_t made = 0;
        // Each run is cut to the voxels still left, so the body decodes to exactly cube_bytes.
        while (made < cube_bytes) {
            auto left = cube_bytes - made;
            switch (rng() % 3) {
            case 0: {
                unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(33, left));
                // Codes 0..32 announce 1..33 literal bytes: a full run of 33 is coded as 32.
                body += static_cast<char>(n - 1);
                for (unsigned i = 0; i < n; ++i)
                    body += static_cast<char>(100 + (rng() & 7));
                made += n;
                break;
            }
            case 1: {
                // Differences build on the voxel before them, so the first run cannot be of this
                // kind. The continue belongs to the while loop and draws another kind.
                if (made == 0)
                    continue;
                unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(95, left));
                // Codes 33..127 announce 1..95 differences.
                body += static_cast<char>(32 + n);
                // Each difference takes two bits and the last byte is filled up: 95 voxels need
                // 190 bits, hence 24 bytes.
                for (unsigned i = 0; i < (2 * n + 7) / 8; ++i)
                    body += static_cast<char>(0x11); // +1, 0, +1, 0
                made += n;
                break;
            }
            default: {
                unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(128, left));
                // Codes 128..255 announce 1..128 repeats of the one byte that follows, so a full
                // run is coded as 255.
                body += static_cast<char>(128 + n - 1);
                body += static_cast<char>(rng() & 0xff);
                made += n;
            }
            }
        }
        std::string header = "v3d_volume_pkbitdf_encodL";
        // Appends the low n bytes of v, lowest first, matching the little-endian mark L that ends
        // the magic text.
        auto le = [&](std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i)
                header += static_cast<char>(v >> (8 * i));
        };
        // One byte per voxel, then the three sizes and a single channel.
        le(1, 2);
        le(W, 4);
        le(H, 4);
        le(D, 4);
        le(1, 4);
        auto f = vorn_bench::path("cube.v3dpbd");
        vorn::test::write_file(f, header + body);
        return f;
    }();
    return file;
}

void BM_V3dPacked(benchmark::State& state)
{
    vorn_bench::measure(state, "v3d packed loader", cube_bytes,
                        [] { vorn_bench::load(fixture()); });
}

void BM_Memcpy(benchmark::State& state)
{
    std::vector<char> a(cube_bytes, 1), b(cube_bytes);
    vorn_bench::measure(state, "memcpy", cube_bytes, [&] {
        std::memcpy(b.data(), a.data(), a.size());
        // Makes the compiler treat the copied bytes as used, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    });
}

BENCHMARK(BM_V3dPacked)->Apply(vorn_bench::cube_case);
BENCHMARK(BM_Memcpy)->Apply(vorn_bench::cube_case);

} // namespace

int main(int argc, char** argv)
{
    return vorn_bench::run(argc, argv, "v3d packed loader", "memcpy", "memcpy is the bound");
}
