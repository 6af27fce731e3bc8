// The image road's bounds, through the whole program as a user runs it
// (headless: SDL's dummy driver, one sample, the render saved).
//
// Huge_Png_On_The_Command_Line: a valid 1.7 MB PNG declaring 24000 x 24000
// (2.1 GiB decoded) named as the scene, with a warm shader cache. It is
// refused from its header; the targets are under 1 s and under 200 MB of
// memory. `extra_seconds` is the run's time over the program's own with no
// scene (run in the same iteration), `header_check_seconds` the refusing check
// alone; `rss_over_limit` the run's peak resident size over 200 MB and
// `rss_over_empty` over the program's own with no scene.
//
// Four_8k_Textures_Under_Limit/<KiB>: a USD stage whose four materials each
// use a valid 8192 x 8192 PNG (256 MiB decoded each), run under an
// address-space limit (`ulimit -v`) of 2.2 GB and of 1.4 GB. The program must
// end normally (`exit_code` 0) with the textures that did not fit refused
// alone, each named with the reason (`refused` counts them, `out_of_memory`
// those refused for memory; `loaded` the others); the lines are printed.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image_gpu.h"

namespace {

namespace fs = std::filesystem;

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; k++) out.push_back(uint8_t(v >> (24 - 8 * k)));
}

void put_chunk(std::ofstream& f, const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> c;
    put_be32(c, uint32_t(data.size()));
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    put_be32(c, uint32_t(crc32(0, c.data() + 4, uInt(data.size() + 4))));
    f.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
}

// A valid RGB8 PNG of w x h whose row y is filled with `row_value(y)`,
// compressed as it is written (the image itself is never held).
template <typename F>
void write_png(const fs::path& path, uint32_t w, uint32_t h, F row_value) {
    std::ofstream f(path, std::ios::binary);
    const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    f.write(reinterpret_cast<const char*>(sig), 8);
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(f, "IHDR", ihdr);
    z_stream z = {};
    deflateInit(&z, 9);
    std::vector<uint8_t> row(size_t(w) * 3 + 1), out(1 << 20);
    std::vector<uint8_t> idat;
    for (uint32_t y = 0; y <= h; y++) {
        const bool last = y == h;
        if (!last) {
            row[0] = 0;
            std::memset(row.data() + 1, row_value(y), row.size() - 1);
        }
        z.next_in = last ? nullptr : row.data();
        z.avail_in = last ? 0 : uInt(row.size());
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0);
        if (idat.size() >= (8u << 20) || last) {
            put_chunk(f, "IDAT", idat);
            idat.clear();
        }
    }
    deflateEnd(&z);
    put_chunk(f, "IEND", {});
}

struct Run {
    int exit_code = -1;
    double seconds = 0;
    double max_rss_mb = 0;
    std::string output;
};

// Runs the program headless on `scene` (none when empty), under an
// address-space limit of `limit_kib` when not 0.
Run run_program(const fs::path& dir, const std::string& scene, uint64_t limit_kib) {
    const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "../../src/main/lumarek";
    const fs::path log = dir / "run.log";
    Run r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (limit_kib) {
            const rlimit lim{limit_kib * 1024, limit_kib * 1024};
            setrlimit(RLIMIT_AS, &lim);
        }
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("LUMAREK_SPP", "1", 1);
        setenv("LUMAREK_OUTPUT_PATH", (dir / "out.png").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (out) dup2(fileno(stdout), 2);
        const std::string path = exe.string();
        if (scene.empty())
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        else
            execl(path.c_str(), path.c_str(), scene.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_mb = double(usage.ru_maxrss) / 1024.0;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(log);
    r.output.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// Lines of `text` that contain `what`.
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
    std::vector<std::string> found;
    size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        const size_t end = text.find('\n', at);
        found.push_back(text.substr(begin, end - begin));
        at = end == std::string::npos ? text.size() : end;
    }
    return found;
}

fs::path bench_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("lmk_image_limits_" + std::to_string(getpid()));
        fs::remove_all(d);
        fs::create_directories(d / "cache");
        return d;
    }();
    return dir;
}

void Huge_Png_On_The_Command_Line(benchmark::State& state) {
    const fs::path dir = bench_dir();
    const fs::path png = dir / "big.png";
    if (!fs::exists(png)) write_png(png, 24000, 24000, [](uint32_t y) { return uint8_t(y / 1000 * 10); });
    run_program(dir, "", 0);  // the shader cache warmed, as a user's is after the first start
    Run huge, empty;
    double check_seconds = 0;
    for (auto _ : state) {
        huge = run_program(dir, png.string(), 0);
        empty = run_program(dir, "", 0);
        const auto start = std::chrono::steady_clock::now();
        const image::Gpu_Texture_Report report = image::gpu_texture_check_file(png.string(), true);
        check_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (report.status != image::Gpu_Texture_Status::Too_Large) state.SkipWithError("not refused from its header");
    }
    state.counters["file_mb"] = double(fs::file_size(png)) / 1e6;
    state.counters["seconds"] = huge.seconds;
    state.counters["max_rss_mb"] = huge.max_rss_mb;
    state.counters["empty_seconds"] = empty.seconds;
    state.counters["extra_seconds"] = huge.seconds - empty.seconds;
    state.counters["header_check_seconds"] = check_seconds;
    state.counters["extra_seconds_over_limit"] = (huge.seconds - empty.seconds) / 1.0;
    state.counters["rss_over_limit"] = huge.max_rss_mb / 200.0;
    state.counters["empty_max_rss_mb"] = empty.max_rss_mb;
    state.counters["rss_over_empty"] = huge.max_rss_mb / empty.max_rss_mb;
    state.counters["exit_code"] = huge.exit_code;
    for (const std::string& line : lines_with(huge.output, "not used as a texture")) std::printf("%s\n", line.c_str());
}

void Four_8k_Textures_Under_Limit(benchmark::State& state) {
    const fs::path dir = bench_dir();
    std::string stage = "#usda 1.0\n(\n    upAxis = \"Y\"\n)\n\ndef Xform \"World\"\n{\n";
    for (int i = 0; i < 4; i++) {
        const std::string n = std::to_string(i);
        const fs::path png = dir / ("tex" + n + ".png");
        if (!fs::exists(png)) write_png(png, 8192, 8192, [i](uint32_t y) { return uint8_t(40 * i + y / 256); });
        const float x = float(i) * 1.2f;
        stage += "    def Mesh \"Quad" + n + "\"\n    {\n"
                 "        int[] faceVertexCounts = [4]\n"
                 "        int[] faceVertexIndices = [0, 1, 2, 3]\n"
                 "        point3f[] points = [(" + std::to_string(x) + ", 0, 0), (" + std::to_string(x + 1) +
                 ", 0, 0), (" + std::to_string(x + 1) + ", 1, 0), (" + std::to_string(x) + ", 1, 0)]\n"
                 "        texCoord2f[] primvars:st = [(0, 0), (1, 0), (1, 1), (0, 1)] (\n"
                 "            interpolation = \"vertex\"\n        )\n"
                 "        rel material:binding = </World/Looks/M" + n + ">\n    }\n";
    }
    stage += "    def Scope \"Looks\"\n    {\n";
    for (int i = 0; i < 4; i++) {
        const std::string n = std::to_string(i), m = "/World/Looks/M" + n;
        stage += "        def Material \"M" + n + "\"\n        {\n"
                 "            token outputs:surface.connect = <" + m + "/Surface.outputs:surface>\n"
                 "            def Shader \"Surface\"\n            {\n"
                 "                uniform token info:id = \"UsdPreviewSurface\"\n"
                 "                color3f inputs:diffuseColor.connect = <" + m + "/Texture.outputs:rgb>\n"
                 "                token outputs:surface\n            }\n"
                 "            def Shader \"Texture\"\n            {\n"
                 "                uniform token info:id = \"UsdUVTexture\"\n"
                 "                asset inputs:file = @./tex" + n + ".png@\n"
                 "                float2 inputs:st.connect = <" + m + "/Reader.outputs:result>\n"
                 "                float3 outputs:rgb\n            }\n"
                 "            def Shader \"Reader\"\n            {\n"
                 "                uniform token info:id = \"UsdPrimvarReader_float2\"\n"
                 "                token inputs:varname = \"st\"\n"
                 "                float2 outputs:result\n            }\n        }\n";
    }
    stage += "    }\n}\n";
    std::ofstream(dir / "four_textures.usda") << stage;
    Run run;
    for (auto _ : state) run = run_program(dir, (dir / "four_textures.usda").string(), uint64_t(state.range(0)));
    const std::vector<std::string> refused = lines_with(run.output, "could not be loaded from");
    const std::vector<std::string> memory = lines_with(run.output, "out of memory");
    state.counters["exit_code"] = run.exit_code;
    state.counters["refused"] = double(refused.size());
    state.counters["out_of_memory"] = double(memory.size());
    state.counters["loaded"] = 4.0 - double(refused.size());
    state.counters["seconds"] = run.seconds;
    state.counters["max_rss_mb"] = run.max_rss_mb;
    for (const std::string& line : refused) std::printf("%s\n", line.c_str());
    if (run.exit_code != 0) std::printf("%s\n", run.output.c_str());
}

BENCHMARK(Huge_Png_On_The_Command_Line)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Four_8k_Textures_Under_Limit)->Arg(2200000)->Arg(1400000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
