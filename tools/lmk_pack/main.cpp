// lmk_pack: writes the bundled sample scene package.
//
//     lmk_pack <output directory>      (e.g. resources/Simple.lmk)
//     lmk_pack --fuzz-seeds <dir>      the minimal package and the sample scene as
//                                      inputs of the package fuzzer (per file: file
//                                      number, u32 length, bytes)

#include <cstdio>
#include <string>

#include "lmk_pack/pack_writer.h"

static bool _fuzz_seed(const lmk_pack::Package_Desc& package, const std::string& path) {
    const char* const order[] = {"scene.lmk",     "camera.lmk",           "lights.lmk",          "instances.lmk",
                                 "materials.lmk", "geometry/mesh_0.geom", "geometry/mesh_1.geom"};
    lmk_pack::Byte_Writer w;
    for (const lmk_pack::Package_File& f : lmk_pack::build_package(package)) {
        for (uint8_t i = 0; i < 7; ++i) {
            if (f.path != order[i]) continue;
            w.u8(i);
            w.u32((uint32_t)f.bytes.size());
            w.raw(f.bytes.data(), f.bytes.size());
        }
    }
    return lmk_pack::write_file(path, w.bytes);
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--fuzz-seeds") {
        const std::string dir = argv[2];
        return _fuzz_seed(lmk_pack::minimal_package(), dir + "/minimal") &&
                       _fuzz_seed(lmk_pack::simple_scene(), dir + "/simple")
                   ? 0
                   : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: lmk_pack <output directory>\n");
        return 2;
    }
    if (!lmk_pack::write_package_files(lmk_pack::build_package(lmk_pack::simple_scene()), argv[1])) {
        std::fprintf(stderr, "lmk_pack: cannot write the package into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
