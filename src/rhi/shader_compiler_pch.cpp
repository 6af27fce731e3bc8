// The prelude laid out in the cache folder and its precompiled headers: the
// prelude's own, and those of prefixes that many sources share.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/format.h"
#include "logging/logger.h"
#include "rhi/shader_compiler_internal.h"

namespace rhi {

bool _lay_out_prelude(const std::string& root) {
    for (u32 i = 0; i < SHADER_PRELUDE_FILE_COUNT; ++i) {
        std::string path = root + "/" + SHADER_PRELUDE_FILES[i].path;
        std::string_view text = SHADER_PRELUDE_FILES[i].text;
        std::string current;
        if (_read_file(path, &current) && current == text) continue;
        if (!_make_dirs(path.substr(0, path.rfind('/')))) return false;
        if (!_write_file_atomic(path, text)) return false;
    }
    return true;
}

// The precompiled headers of a prelude folder name the folder they were made
// in (the compiler reads their inputs by full path, and their names hold the
// folder), so those made before the folder moved, or in the folder a copy
// came from, can never serve again. The folder notes where it was laid out;
// when the note names another folder (not this one under another name), what
// was precompiled there goes.
static const char* const _PLACE_NOTE = "place";

static bool _same_folder(const std::string& a, const std::string& b, bool* known) {
    struct stat sa, sb;
    *known = true;
    if (stat(b.c_str(), &sb) != 0) {
        *known = false;
        return false;
    }
    if (stat(a.c_str(), &sa) != 0) {
        *known = errno == ENOENT || errno == ENOTDIR;
        return false;
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void _forget_headers_of_other_places(const std::string& root) {
    const std::string note = root + "/" + _PLACE_NOTE;
    const std::string here = root + "\n";
    std::string noted;
    if (_read_file(note, &noted)) {
        if (noted == here) return;
        bool known = false;
        const std::string place = noted.substr(0, noted.find('\n'));
        if (_same_folder(place, root, &known) || !known) return;
        if (DIR* d = opendir(root.c_str())) {
            std::vector<std::string> made_there;
            while (struct dirent* e = readdir(d)) {
                const std::string_view name = e->d_name;
                if ((name.starts_with("prelude-") || name.starts_with("prefix-")) &&
                    (name.ends_with(".pch") || name.ends_with(".pch.sum") || name.ends_with(".h")))
                    made_there.emplace_back(name);
            }
            closedir(d);
            for (const std::string& name : made_there) unlink((root + "/" + name).c_str());
            logging::debug(logging::Category::RHI, "Removed %d precompiled files made in %s, which %s came from",
                           int64_t(made_there.size()), place, root);
        }
    }
    _write_file_atomic(note, here);
}

// Whether a prelude laid out by another program (the layer beside this one)
// holds exactly this program's prelude.
static bool _prelude_matches(const std::string& root) {
    for (u32 i = 0; i < SHADER_PRELUDE_FILE_COUNT; ++i) {
        std::string current;
        if (!_read_file(root + "/" + SHADER_PRELUDE_FILES[i].path, &current) || current != SHADER_PRELUDE_FILES[i].text)
            return false;
    }
    return true;
}

// The check sum kept beside a precompiled header: it notices a file cut short
// or damaged, and reads the tens of megabytes of a header in a few
// milliseconds at the first compile of a run (a SHA-256 of them takes a few
// tenths of a second). The cache directory is private to its user, so the sum
// guards against damage, not against another writer.
static const char* const _PCH_SUM_KIND = "pch sum 1";
static std::string _pch_sum(std::string_view bytes) {
    constexpr uint64_t K[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                               0xD6E8FEB86659FD93ull};
    uint64_t lane[4] = {K[0] ^ bytes.size(), K[1], K[2], K[3]};
    auto mix = [](uint64_t x) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        return x;
    };
    size_t i = 0;
    for (; i + 32 <= bytes.size(); i += 32)
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            memcpy(&w, bytes.data() + i + 8 * k, 8);
            lane[k] = mix(lane[k] ^ w) * K[k] + (lane[k] >> 17);
        }
    for (; i < bytes.size(); ++i) lane[i % 4] = mix(lane[i % 4] ^ uint8_t(bytes[i])) * K[i % 4];
    std::string out = std::string(_PCH_SUM_KIND) + " ";
    for (int k = 0; k < 4; ++k) common::format_append(out, "%016x", mix(lane[k] ^ lane[(k + 1) % 4]));
    return out;
}

// The name of a precompiled header made in `root` from the prelude (and a
// prefix). A precompiled header names the headers it was made from by their
// full paths, so the folder is part of the name: in a moved folder (a renamed
// home, a cache restored elsewhere) the old header is not used and a new one
// is made beside the headers. The name also holds the check sum's kind:
// programs that check another kind keep their own file rather than
// rebuilding this one in turn (two builds of a header differ in their bytes).
static std::string _pch_key(const Shader_Compiler* c, const std::string& root, std::string_view prefix) {
    return sha256_hex(sha256(common::format("%s\n%s\n%s%s\n%s\n%s\n", c->prelude_key, c->identity, c->flags, _PCH_FLAG,
                                            _PCH_SUM_KIND, root) +
                             std::string(prefix)))
        .substr(0, 32);
}

static bool _pch_sound(const std::string& pch) {
    std::string bytes, sum;
    return _read_file(pch, &bytes) && _read_file(pch + ".sum", &sum) && sum == _pch_sum(bytes);
}

// Compiles `header` (with the headers in `include_dir`) into a precompiled
// header stored at `pch` (or in the private directory when a cache folder
// cannot store it). The path stored, "" with the compiler's message in `error`
// when it cannot be made.
static std::string _build_pch(Shader_Compiler* c, const std::string& include_dir, const std::string& header,
                              const std::string& pch, std::string* error) {
    Temp_Dir tmp;
    if (!_make_temp_dir(&tmp)) {
        *error = common::format("cannot make a temporary directory: %s", strerror(errno));
        return {};
    }
    std::vector<std::string> args = _base_args(c, include_dir);
    args.push_back(_PCH_FLAG);
    args.insert(args.end(), {"-x", "c++-header", header, "-o", tmp.path + "/out.pch"});
    Run_Result r = _run(args, tmp.path, tmp.path + "/log");
    std::string bytes, stored;
    if (r.started && r.exit_code == 0 && _read_file(tmp.path + "/out.pch", &bytes)) {
        stored = _store_file(c, pch, bytes);
        if (!stored.empty() && _store_file(c, stored + ".sum", _pch_sum(bytes)) != stored + ".sum") stored.clear();
        if (stored.empty()) *error = "it cannot be written";
        else c->pchs.fetch_add(1);
    } else {
        *error = _one_line(r.output, tmp.path);
    }
    _remove_temp_dir(&tmp);
    return stored;
}

// Builds the prelude's precompiled header in the writable prelude (or finds
// it there, or in the layer beside the program, unless `force`). Called with
// the set-up lock held.
static void _prepare_pch(Shader_Compiler* c, bool force) {
    const std::string pch = c->prelude_root + "/prelude-" + _pch_key(c, c->prelude_root, {}) + ".pch";
    c->pch_path.clear();
    c->pch_include = c->prelude_root + "/include";
    if (!force && _pch_sound(pch)) {
        c->pch_path = pch;
        return;
    }
    if (!force && !c->layer_prelude_root.empty()) {
        const std::string& root = c->layer_prelude_root;
        const std::string layer_pch = root + "/prelude-" + _pch_key(c, root, {}) + ".pch";
        if (_pch_sound(layer_pch) && _prelude_matches(root + "/include")) {
            c->pch_path = layer_pch;
            c->pch_include = root + "/include";
            return;
        }
    }
    std::string error;
    c->pch_path = _build_pch(c, c->pch_include, c->pch_include + "/rhi/prelude/prelude.h", pch, &error);
    if (c->pch_path.empty())
        logging::warn(logging::Category::RHI, "Shader prelude could not be precompiled; compiling it with every library: %s",
                      error);
}

// The precompiled header a compile starts from. It is checked (read and
// hashed, tens of megabytes) only when something is compiled: a start that
// loads every library from the cache never needs it.
Pch_Use _current_pch(Shader_Compiler* c) {
    std::lock_guard<std::mutex> lock(c->setup_mutex);
    if (!c->pch_checked) {
        c->pch_checked = true;
        if (!c->program.empty()) _prepare_pch(c, false);
    }
    if (c->pch_path.empty()) return {{}, c->prelude_root + "/include"};
    return {c->pch_path, c->pch_include};
}

// Rebuilds the precompiled header after the compiler refused it.
Pch_Use _rebuild_pch(Shader_Compiler* c) {
    std::lock_guard<std::mutex> lock(c->setup_mutex);
    c->pch_checked = true;
    _prepare_pch(c, true);
    if (c->pch_path.empty()) return {{}, c->prelude_root + "/include"};
    return {c->pch_path, c->pch_include};
}

// Stops using a precompiled header that the compiler failed under while the
// prelude as text served: later compiles of this run include the text.
void _drop_pch(Shader_Compiler* c, const Pch_Use& pch, const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(c->setup_mutex);
        if (c->pch_path == pch.path) c->pch_path.clear();
    }
    {
        std::lock_guard<std::mutex> lock(c->prefix_mutex);
        for (auto& [key, use] : c->prefix_pchs)
            if (use.first == pch.path) use.first.clear();
    }
    logging::warn(logging::Category::RHI,
                  "The compiler fails under the precompiled header %s but not without it; compiling without it: %s",
                  pch.path, message);
}

// The precompiled header of the prelude followed by a shared prefix, built
// once per machine beside the prelude's (its header text is kept there too:
// the compiler checks the inputs of a precompiled header when it reads it),
// or found in the layer beside the program. `rebuild` makes it anew. An empty
// path when it cannot be made.
Pch_Use _prefix_pch(Shader_Compiler* c, std::string_view prefix, bool rebuild) {
    std::string root, layer_root;
    {
        std::lock_guard<std::mutex> lock(c->setup_mutex);
        root = c->prelude_root;
        layer_root = c->layer_prelude_root;
    }
    const std::string key = _pch_key(c, root, prefix);
    std::string header = "#include \"rhi/prelude/prelude.h\"\n";
    header.append(prefix);
    header.push_back('\n');
    std::lock_guard<std::mutex> lock(c->prefix_mutex);
    auto known = c->prefix_pchs.find(key);
    if (known != c->prefix_pchs.end() && !rebuild) return {known->second.first, known->second.second};
    std::pair<std::string, std::string>& use = c->prefix_pchs[key];
    use = {{}, root + "/include"};
    // Sound in the writable prelude or in the layer's.
    for (const std::string& at : {root, layer_root}) {
        if (rebuild || at.empty()) continue;
        const std::string base = at + "/prefix-" + _pch_key(c, at, prefix);
        std::string current;
        if (_read_file(base + ".h", &current) && current == header && _pch_sound(base + ".pch") &&
            (at == root || _prelude_matches(at + "/include"))) {
            use = {base + ".pch", at + "/include"};
            return {use.first, use.second};
        }
    }
    const std::string base = root + "/prefix-" + key;
    std::string current;
    std::string header_path = base + ".h";
    if (!(_read_file(header_path, &current) && current == header)) header_path = _store_file(c, header_path, header);
    if (header_path.empty()) return {use.first, use.second};
    std::string error;
    use.first = _build_pch(c, use.second, header_path, base + ".pch", &error);
    if (use.first.empty()) logging::debug(logging::Category::RHI, "A shared shader prefix could not be precompiled: %s", error);
    return {use.first, use.second};
}

// Removes what a process that died mid-write or mid-load left in the cache
// directory: "<entry>.tmp.<pid>.<n>" and ".lmk-load-<pid>-<n>.so" files whose

Pch_Use _bare_prelude(Shader_Compiler* c) { return {{}, c->prelude_root + "/include"}; }

}  // namespace rhi
