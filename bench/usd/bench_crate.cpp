// Crate layer throughput: opening each corpus crate (header, table of contents
// and the six sections) and then decoding every field value, including every
// time sample and dictionary entry. Reported in MB/s of crate file bytes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/crate_reader.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/usdz_archive.h"
#include "support/bench_corpus.h"

namespace fs = std::filesystem;

namespace {

// Benchmarks reading the crate root layers of the corpus's .usdz packages from memory. The
// packages are loaded once into a static list, and the initialiser at the end registers two
// benchmarks per entry, which find their crate again by its index in that list. Disk reads
// therefore stay outside the timed loops, and the list must not change after registration.
struct Crate_File {
    std::string name;
    std::vector<uint8_t> package;  // keeps the member bytes alive
    usd::Byte_Slice crate;
};

std::vector<Crate_File>& corpus_crates() {
    static std::vector<Crate_File> files = [] {
        std::vector<Crate_File> out;
        std::vector<fs::path> packages;
        // Leaves before the directory iterator is built, since its constructor throws when the
        // path does not exist.
        if (!lmk_bench::corpus_present()) return out;
        for (const auto& e : fs::recursive_directory_iterator(fs::path(lmk_bench::corpus_file("usd"))))
            if (e.is_regular_file() && e.path().extension() == ".usdz") packages.push_back(e.path());
        // Directory iteration order is unspecified; sorting keeps the benchmark order repeatable.
        std::sort(packages.begin(), packages.end());
        for (const fs::path& p : packages) {
            std::ifstream in(p, std::ios::binary);
            Crate_File f;
            f.name = p.stem().string();
            f.package.assign(std::istreambuf_iterator<char>(in), {});
            usd::Usdz_Archive archive{};
            if (!usd::usdz_open_from_bytes(&archive, f.package, std::pmr::new_delete_resource())) continue;
            auto [root, ok] = usd::usdz_get_root_layer_entry(&archive);
            usd::usdz_close(&archive);
            // The size test comes first so that memcmp never reads past a short entry. Packages
            // whose root layer is not a crate are left out.
            if (!ok || root.data.size() < 8 || std::memcmp(root.data.data(), "PXR-USDC", 8) != 0) continue;
            f.crate = root.data;
            // `crate` points into `package`. Moving the vector hands over its buffer, so the slice
            // stays valid; a copy would leave it pointing at the old one.
            out.push_back(std::move(f));
        }
        return out;
    }();
    return files;
}

// Works through a list that grows as it goes: a time-samples value appends the reps of its
// samples. Three fields, one of them holding five samples, give eight reps to decode. Values that
// fail to unpack are not counted.
size_t decode_everything(usd::Sdf_Layer* layer) {
    std::vector<usd::Value_Rep> reps;
    for (const usd::Sdf_Field& f : layer->fields) reps.push_back(f.rep);
    size_t decoded = 0;
    // Indexed because push_back below may reallocate `reps`, which would invalidate iterators.
    for (size_t i = 0; i < reps.size(); ++i) {
        auto [value, ok] = usd::crate_unpack_value_rep(layer, reps[i], common::Src_Loc::current());
        if (!ok) continue;
        ++decoded;
        if (value.tag == usd::Sdf_Value_Tag::Time_Samples)
            for (usd::Value_Rep r : value.time_samples->value_reps) reps.push_back(r);
    }
    return decoded;
}

// Each iteration starts from a fresh layer, so its set-up and destruction are timed too.
void open_and_decode(benchmark::State& state, size_t index, bool decode) {
    const Crate_File& f = corpus_crates()[index];
    for (auto _ : state) {
        usd::Sdf_Layer layer;
        usd::sdf_layer_init(&layer, nullptr, nullptr);
        if (!usd::crate_read_layer_from_bytes(&layer, f.crate, f.name)) {
            state.SkipWithError("crate did not open");
            usd::sdf_layer_destroy(&layer);
            break;
        }
        if (decode) benchmark::DoNotOptimize(decode_everything(&layer));
        usd::sdf_layer_destroy(&layer);
        common::temp_free_all();
    }
    // Counts the crate's bytes, not the whole package's, with or without decoding, so both rates
    // share one base.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.crate.size()));
}

// Initialised before main, so the benchmarks are registered by the time the library runs them.
const bool registered = [] {
    const auto& files = corpus_crates();
    if (!lmk_bench::corpus_present())
        benchmark::RegisterBenchmark("crate_open", [](benchmark::State& s) { lmk_bench::need_corpus(s); });
    for (size_t i = 0; i < files.size(); ++i) {
        benchmark::RegisterBenchmark(("crate_open/" + files[i].name).c_str(),
                                     [i](benchmark::State& s) { open_and_decode(s, i, false); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("crate_open_and_decode/" + files[i].name).c_str(),
                                     [i](benchmark::State& s) { open_and_decode(s, i, true); })
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
