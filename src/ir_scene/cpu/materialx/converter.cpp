// The lowering context, input binding and value writing, compound instances,
// implementation-graph lookup and the whole-document entry.

#include "ir_scene/cpu/materialx/converter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/file_problem.h"
#include "common/format.h"
#include "common/memory.h"
#include "ir_scene/cpu/materialx/parser.h"
#include "nodes/graph.h"
#include "nodes/schema.h"
#include "logging/logger.h"

namespace materialx {

using nodes::INVALID_NODE;
using nodes::INVALID_SOCKET;
using nodes::Node_Handle;
using nodes::Socket_Handle;
using nodes::Socket_Type;

// ---------------------------------------------------------------------------
// Context helpers.

void mtlx_context_release_libraries(Mtlx_Convert_Context* ctx) {
    // Run this after the lowering is over: graphs found in these documents, and the memo keys for
    // their nodes, are plain pointers into them. The list is cleared so that a second call finds
    // nothing left to destroy.
    for (Mtlx_Document* doc : ctx->library_documents) mtlx_document_destroy(doc);
    ctx->library_documents.clear();
}

// The key pairs the node with the current compound instance. A node inside a graph that is used by
// two instances is therefore lowered once for each, because the instances may feed it different
// inputs.
Node_Handle mtlx_memo_find(const Mtlx_Convert_Context* ctx, const Mtlx_Node* node) {
    auto it = ctx->memo.find({node, ctx->instance_scope});
    return it == ctx->memo.end() ? INVALID_NODE : it->second;
}

// Must run under the same instance_scope as the later mtlx_memo_find, or the entry is not found.
// An existing entry is overwritten.
void mtlx_memo_set(Mtlx_Convert_Context* ctx, const Mtlx_Node* node, Node_Handle handle) {
    ctx->memo[{node, ctx->instance_scope}] = handle;
}

bool mtlx_link(Mtlx_Convert_Context* ctx, Node_Handle from, Socket_Handle from_socket, Node_Handle to,
               Socket_Handle to_socket) {
    // Missing nodes or sockets are refused without a message, so callers can pass on the result of
    // a failed lookup unchecked.
    if (from == INVALID_NODE || from_socket == INVALID_SOCKET || to == INVALID_NODE || to_socket == INVALID_SOCKET)
        return false;
    // A link that closes a cycle is dropped with a warning and the rest of the lowering goes on;
    // the false result lets the caller tell.
    if (!nodes::link_can_connect(ctx->graph, from, to)) {
        logging::warn(logging::Category::Material,
                      "MaterialX connection would close a cycle in the material graph, skipping link");
        return false;
    }
    nodes::link_create(ctx->graph, from, from_socket, to, to_socket);
    return true;
}

// Fails on an invalid result before the socket is looked up. An unknown identifier gives
// INVALID_SOCKET, which mtlx_link turns down.
bool mtlx_link_input(Mtlx_Convert_Context* ctx, const Mtlx_Convert_Result& from, Node_Handle to,
                     std::string_view input_identifier) {
    if (!mtlx_result_valid(from)) return false;
    return mtlx_link(ctx, from.node, from.socket, to, mtlx_input_socket(ctx, to, input_identifier));
}

Socket_Handle mtlx_input_socket(Mtlx_Convert_Context* ctx, Node_Handle node, std::string_view identifier) {
    if (node == INVALID_NODE) return INVALID_SOCKET;
    // The `false` selects the node's input side; mtlx_output_socket passes true.
    return nodes::socket_find_by_identifier(ctx->graph, node, false, identifier);
}

Socket_Handle mtlx_output_socket(Mtlx_Convert_Context* ctx, Node_Handle node, std::string_view identifier) {
    if (node == INVALID_NODE) return INVALID_SOCKET;
    return nodes::socket_find_by_identifier(ctx->graph, node, true, identifier);
}

// An identifier the node does not have is ignored. On a Float socket just `x` is stored; every
// other type gets all three lanes, so name a socket here whose value is made of floats.
void mtlx_set_input_floats(Mtlx_Convert_Context* ctx, Node_Handle node, std::string_view identifier, float x, float y,
                           float z) {
    Socket_Handle s = mtlx_input_socket(ctx, node, identifier);
    if (s == INVALID_SOCKET) return;
    nodes::Node_Socket& sock = nodes::socket_get(ctx->graph, s);
    sock.value.f32[0] = x;
    if (sock.type != Socket_Type::Float) {
        sock.value.f32[1] = y;
        sock.value.f32[2] = z;
    }
}

void mtlx_set_input_int(Mtlx_Convert_Context* ctx, Node_Handle node, std::string_view identifier, int32_t v) {
    Socket_Handle s = mtlx_input_socket(ctx, node, identifier);
    // The socket's type is not checked: the caller must name one that keeps its value in the
    // integer lane.
    if (s != INVALID_SOCKET) nodes::socket_get(ctx->graph, s).value.i32[0] = v;
}

bool mtlx_resolve(Mtlx_Convert_Context* ctx, Mtlx_Nodegraph* graph, Mtlx_Node* node, std::string_view input,
                  const Mtlx_Static_Nodedef* def, Mtlx_Resolved_Input* out) {
    *out = Mtlx_Resolved_Input{};
    // The instance scope goes along because a node inside a compound graph can take its input from
    // the instance that uses the graph.
    return mtlx_resolve_node_input(ctx->document, graph, node, input, def, ctx->instance_scope, out);
}

// Handles linked inputs alone; a plain value yields MTLX_NOT_HANDLED. Lowering the upstream node
// resolves that node's own inputs in turn, so this is one step of the recursion from the surface
// back to its sources.
Mtlx_Convert_Result mtlx_lower_resolved(Mtlx_Convert_Context* ctx, const Mtlx_Resolved_Input& r) {
    if (!mtlx_resolved_linked(r)) return MTLX_NOT_HANDLED;
    return convert_upstream_node(ctx, r.upstream_node, r.upstream_nodegraph, r.upstream_output);
}

// Reduces any numeric value to one float: a colour, vector or matrix gives its first component, so
// (0.2, 0.5, 0.9) becomes 0.2. Text or a missing value gives 0.
float mtlx_resolved_float(const Mtlx_Resolved_Input& r) {
    if (!r.has_value) return 0.0f;
    switch (r.value_kind) {
        case Mtlx_Value_Kind::Integer: return (float)r.payload.i[0];
        case Mtlx_Value_Kind::Boolean: return r.payload.i[0] != 0 ? 1.0f : 0.0f;
        case Mtlx_Value_Kind::Float:
        case Mtlx_Value_Kind::Color3:
        case Mtlx_Value_Kind::Color4:
        case Mtlx_Value_Kind::Vector2:
        case Mtlx_Value_Kind::Vector3:
        case Mtlx_Value_Kind::Vector4:
        case Mtlx_Value_Kind::Matrix33:
        case Mtlx_Value_Kind::Matrix44: return r.payload.f[0];
        default: return 0.0f;
    }
}

// ---------------------------------------------------------------------------
// Values.

// Numeric components of a payload (integers and booleans by value); 0 for text.
static int _numeric_components(const Mtlx_Payload& p, Mtlx_Value_Kind kind, float out[4]) {
    switch (kind) {
        case Mtlx_Value_Kind::Float: out[0] = p.f[0]; return 1;
        case Mtlx_Value_Kind::Integer: out[0] = (float)p.i[0]; return 1;
        case Mtlx_Value_Kind::Boolean: out[0] = p.i[0] != 0 ? 1.0f : 0.0f; return 1;
        case Mtlx_Value_Kind::Vector2:
            out[0] = p.f[0], out[1] = p.f[1];
            return 2;
        case Mtlx_Value_Kind::Color3:
        case Mtlx_Value_Kind::Vector3:
            out[0] = p.f[0], out[1] = p.f[1], out[2] = p.f[2];
            return 3;
        case Mtlx_Value_Kind::Color4:
        case Mtlx_Value_Kind::Vector4:
            out[0] = p.f[0], out[1] = p.f[1], out[2] = p.f[2], out[3] = p.f[3];
            return 4;
        // Matrices end here too, so they count as having nothing to write, although
        // mtlx_resolved_float does read their first element.
        default: return 0;
    }
}

void assign_socket_value(nodes::Socket_Value* v, nodes::Node_Graph* graph, const Mtlx_Payload& payload,
                         Mtlx_Value_Kind kind, Mtlx_Expected_Type expected, Socket_Type socket_type) {
    // An expectation of 256 or more names a socket type outright, offset by 256: 256 + k means
    // type k and overrides the socket's own. Smaller values leave the choice to the socket.
    Socket_Type target = expected >= 256 ? (Socket_Type)(expected - 256) : socket_type;
    bool is_text = kind == Mtlx_Value_Kind::String || kind == Mtlx_Value_Kind::Filename;
    // Text goes to String sockets and numbers to the others. A mismatch returns without writing,
    // and the socket keeps the value it had.
    if (target == Socket_Type::String) {
        // The text is copied into the graph's own storage, since the payload belongs to the
        // document.
        if (is_text) *v = nodes::socket_value_string(nodes::graph_alloc_string(graph, mtlx_payload_string(payload, kind)));
        return;
    }
    float c[4] = {};
    int n = _numeric_components(payload, kind, c);
    if (n == 0) return;  // text, matrices, closures: nothing numeric to write
    switch (target) {
        case Socket_Type::Float: v->f32[0] = c[0]; return;
        case Socket_Type::Int:
        case Socket_Type::Enum:
            if (kind == Mtlx_Value_Kind::Integer) {
                // Taken from the payload, not from the float copy: 16777217 would come back from a
                // float as 16777216.
                v->i32[0] = payload.i[0];
            } else if (std::isfinite(c[0]) && std::fabs(c[0]) < 2.0e9f) {
                // Cuts toward zero, so 2.7 becomes 2. Converting a float outside the int range is
                // undefined, so NaN, infinities and magnitudes of 2.0e9 and above leave the old
                // value in place.
                v->i32[0] = (int32_t)c[0];
            }
            return;
        case Socket_Type::Boolean: v->u8[0] = c[0] != 0.0f ? 1 : 0; return;
        case Socket_Type::Color_RGB:
        case Socket_Type::Vector3:
        case Socket_Type::Vector2:
        case Socket_Type::Vector4:
        case Socket_Type::Color_Spectral:
            // A single number spreads over all three lanes of a colour or Vector3, so 0.5 gives
            // (0.5, 0.5, 0.5). The other vector types receive it in the first lane alone.
            if (n == 1 && (target == Socket_Type::Color_RGB || target == Socket_Type::Vector3)) {
                v->f32[0] = v->f32[1] = v->f32[2] = c[0];
                return;
            }
            // The payload decides the count: a vector2 put on a Vector3 socket writes two lanes,
            // and the third keeps its earlier value.
            for (int i = 0; i < n; ++i) v->f32[i] = c[i];
            return;
        default: return;  // closures, geometry, images hold no value
    }
}

// ---------------------------------------------------------------------------
// Input binding.

bool bind_input(Mtlx_Convert_Context* ctx, Node_Handle graph_node, std::string_view socket_identifier,
                Mtlx_Node* node, std::string_view input_name, const Mtlx_Static_Nodedef* def,
                Mtlx_Nodegraph* nodegraph, Mtlx_Expected_Type expected) {
    // Carries one input over to a socket, either as a link to the lowered upstream node or as a
    // stored value. On false, nothing has been written to the socket and its own value stands.
    Mtlx_Resolved_Input r;
    if (!mtlx_resolve(ctx, nodegraph, node, input_name, def, &r)) return false;
    // Looked up before anything upstream is lowered, so an input without a matching socket does
    // not add nodes to the graph for nothing.
    Socket_Handle socket = mtlx_input_socket(ctx, graph_node, socket_identifier);
    if (socket == INVALID_SOCKET) return false;
    if (mtlx_resolved_linked(r)) {
        // Once an input is linked, a failed upstream ends the binding; there is no falling back to
        // a value.
        Mtlx_Convert_Result up = mtlx_lower_resolved(ctx, r);
        if (!mtlx_result_valid(up)) return false;
        return mtlx_link(ctx, up.node, up.socket, graph_node, socket);
    }
    if (!r.has_value) return false;
    // Fetched after the linked case has returned, as lowering adds nodes to the graph and a
    // reference taken earlier might not survive that.
    nodes::Node_Socket& sock = nodes::socket_get(ctx->graph, socket);
    assign_socket_value(&sock.value, ctx->graph, r.payload, r.value_kind, expected, sock.type);
    return true;
}

// ---------------------------------------------------------------------------
// Compound instances and implementation graphs.

Mtlx_Convert_Result convert_compound_nodegraph_instance(Mtlx_Convert_Context* ctx, Mtlx_Node* instance,
                                                        Mtlx_Nodegraph* nodegraph) {
    if (nodegraph == nullptr) return MTLX_NOT_HANDLED;
    // The instance stands for the graph's first output; further outputs are not looked at here.
    if (nodegraph->outputs.empty() || nodegraph->outputs[0].nodename.empty()) {
        logging::warn(logging::Category::Material, "MaterialX nodegraph '%s' has no valid output", nodegraph->name);
        return MTLX_NOT_HANDLED;
    }
    const Mtlx_Output& out = nodegraph->outputs[0];
    Mtlx_Node_Lookup terminal = mtlx_nodegraph_find_node(nodegraph, out.nodename);
    if (!terminal.found) {
        logging::warn(logging::Category::Material, "MaterialX terminal node '%s' not found in nodegraph '%s'",
                      out.nodename, nodegraph->name);
        return MTLX_NOT_HANDLED;
    }
    // Graphs that implement each other in a ring (NG_a uses b, NG_b uses a)
    // would expand for ever: the node that closes the ring is lowered as an
    // unsupported one, and the ring is named once, whichever graph it was
    // entered by.
    const auto ring_start = std::find(ctx->implementing.begin(), ctx->implementing.end(), nodegraph);
    // `implementing` is the stack of graphs being expanded right now, outermost first. Finding
    // this graph on it means its expansion has come back to itself.
    if (ring_start != ctx->implementing.end()) {
        std::vector<std::string> members;
        std::string ring;
        // Starts at the repeated graph, so graphs that merely led into the ring are left out. With
        // X, A, B on the stack and A coming up again, the text is "A -> B -> A".
        for (auto it = ring_start; it != ctx->implementing.end(); ++it) {
            members.emplace_back((*it)->name);
            ring += std::string((*it)->name) + " -> ";
        }
        ring += std::string(nodegraph->name);
        // Sorting makes the key the same wherever the ring was entered: A, B and B, A both give A,
        // B. The message text above keeps the real order.
        std::sort(members.begin(), members.end());
        std::string key;
        // The line break keeps names apart; without it "ab" with "c" and "a" with "bc" would share
        // a key.
        for (const std::string& m : members) key += m + '\n';
        if (ctx->rings_named.insert(key).second)
            logging::warn(logging::Category::Material,
                          "MaterialX node graphs implement each other in a ring (%s): node '%s' of category '%s' "
                          "is not lowered; its links are skipped and the inputs they feed keep their own values",
                          ring, instance->name, instance->category);
        return MTLX_NOT_HANDLED;
    }
    // Instances nest, so the outer scope is put back afterwards. While the new scope is set,
    // inputs resolve against this instance and memo entries are filed under it; leaving it set
    // would attach later nodes to the wrong instance.
    Mtlx_Node* saved = ctx->instance_scope;
    ctx->instance_scope = instance;
    ctx->implementing.push_back(nodegraph);
    Mtlx_Convert_Result r = convert_upstream_node(ctx, terminal.node, nodegraph, out.output);
    ctx->implementing.pop_back();
    ctx->instance_scope = saved;
    return r;
}

// Accepts ASCII letters, digits and underscores with no leading digit: "noise2d" passes, while
// "2d_noise", "a.b" and the empty text fail. The explicit ranges keep the answer independent of
// the locale.
bool mtlx_is_plain_identifier(std::string_view text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The first graph that matches in any of the three ways wins, in document order. `containing` is
// left out by address, so a node inside a graph is not resolved to that very graph; longer rings
// are caught in convert_compound_nodegraph_instance.
static Mtlx_Nodegraph* _find_graph_in(Mtlx_Document* doc, std::string_view category, std::string_view nd_name,
                                      std::string_view ng_name, const Mtlx_Nodegraph* containing) {
    for (Mtlx_Nodegraph& g : doc->nodegraphs)
        if (&g != containing && (g.nodedef == nd_name || g.name == ng_name || g.name == category)) return &g;
    return nullptr;
}

// The library files that could hold the graph of `category`, in search order:
// "<folder>/<category>.mtlx" for the context's search paths, then the library
// folders. Only a plain identifier may become a file name: a category such as
// "../x" or "a/b" must never reach outside the library folders.
static std::vector<std::string> _library_candidates(const Mtlx_Convert_Context* ctx, std::string_view category) {
    std::vector<std::string> files;
    if (!mtlx_is_plain_identifier(category)) return files;
    // The context's own paths come first, so a file there is tried before one of the same name in
    // the library folders.
    std::vector<std::string> dirs = ctx->search_paths;
    std::string root = mtlx_library_root();
    if (!root.empty())
        for (const char* sub : {"bxdf", "pbrlib", "stdlib"}) dirs.push_back(common::format("%s/%s", root, sub));
    // The files need not exist; whoever uses the list probes them.
    for (const std::string& dir : dirs)
        if (!dir.empty()) files.push_back(common::format("%s/%s.mtlx", dir, category));
    return files;
}

Mtlx_Nodegraph_Find mtlx_resolve_nodegraph_for_category(Mtlx_Convert_Context* ctx, std::string_view category,
                                                        const Mtlx_Nodegraph* containing) {
    std::string nd = common::format("ND_%s", category);
    std::string ng = common::format("NG_%s", category);
    // The document is searched before any library, so a definition it brings along wins over a
    // library's. For category "mix" the names looked for are ND_mix, NG_mix and "mix" itself.
    if (Mtlx_Nodegraph* g = _find_graph_in(ctx->document, category, nd, ng, containing)) return {g, true};
    for (Mtlx_Document* lib : ctx->library_documents)
        if (Mtlx_Nodegraph* g = _find_graph_in(lib, category, nd, ng, containing)) return {g, true};
    for (const std::string& path : _library_candidates(ctx, category)) {
        // Each file is read at most once per lowering; a file read earlier is
        // already among the library documents searched above.
        auto [tried, first] = ctx->library_files_tried.emplace(path, std::string());
        // An earlier attempt has already settled this path, whether it was read, missing or
        // damaged, and its outcome stays in the map.
        if (!first) continue;
        // Probing: a folder without a file for this category is the normal
        // case and no error. A file that is there but does not parse is.
        tried->second = common::file_problem(path);
        // An empty text means there is nothing wrong with the file. Any other text is kept for
        // mtlx_category_search_text to report.
        if (!tried->second.empty()) continue;
        Mtlx_Parse_Result parsed = mtlx_parse_document_from_file(path, std::pmr::get_default_resource());
        if (!parsed.ok) {
            // A failed parse can still hand back a document, which nothing else would free.
            if (parsed.document != nullptr) mtlx_document_destroy(parsed.document);
            // The entry must not stay empty for a file that failed, since empty stands for a file
            // that was read.
            tried->second = parsed.error.empty() ? std::string("it does not read") : parsed.error;
            continue;
        }
        // Stored before the search, so the context owns the document even if this category is not
        // in it: a later category may be, and any graph returned points into it until
        // mtlx_context_release_libraries runs.
        ctx->library_documents.push_back(parsed.document);
        if (Mtlx_Nodegraph* g = _find_graph_in(parsed.document, category, nd, ng, containing)) return {g, true};
    }
    return {};
}

// "a", "a and b", "a, b and c".
static std::string _and_list(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

// Words the outcome of a failed search for a message, such as "no graph in the document or in
// lib/a.mtlx implements it; lib/b.mtlx is not there". It reads the record of earlier attempts and
// does not change it.
std::string mtlx_category_search_text(const Mtlx_Convert_Context* ctx, std::string_view category) {
    std::vector<std::string> read, missing, unreadable;
    // Every library file read in this lowering is listed, whichever category caused it to be read,
    // because all of them were searched.
    for (const auto& [path, problem] : ctx->library_files_tried)
        if (problem.empty()) read.push_back(path);
    const std::vector<std::string> candidates = _library_candidates(ctx, category);
    for (const std::string& path : candidates) {
        auto tried = ctx->library_files_tried.find(path);
        // A candidate without a recorded attempt is probed now, so the text is complete even if no
        // search reached that file.
        const std::string problem = tried != ctx->library_files_tried.end() ? tried->second : common::file_problem(path);
        // Missing files are told from unreadable ones by their wording, so file_problem must
        // phrase a missing file exactly as file_errno_words does.
        if (problem == common::file_errno_words(ENOENT))
            missing.push_back(path);
        else if (!problem.empty())
            unreadable.push_back(common::format("%s (%s)", path, problem));
    }
    std::string text = read.empty() ? std::string("no graph in the document implements it")
                                    : common::format("no graph in the document or in %s implements it", _and_list(read));
    if (!missing.empty())
        common::format_append(text, "; %s %s not there", _and_list(missing), missing.size() == 1 ? "is" : "are");
    if (!unreadable.empty()) common::format_append(text, "; %s could not be read", _and_list(unreadable));
    // No candidates has two causes: a category that may not become a file name, or no folders to
    // look in.
    if (candidates.empty())
        text += mtlx_is_plain_identifier(category) ? "; no library folder is set (MATERIALX_SEARCH_PATH)"
                                                   : "; its name cannot name a library file";
    return text;
}

// ---------------------------------------------------------------------------
// Whole documents.

static bool _is_root_candidate(const Mtlx_Node& n) {
    // "surfacematerial" is absent on purpose: _lower_document looks for it in an earlier pass, so
    // a material wins over a shader that stands before it in the document.
    return n.category == "gltf_pbr" || n.category == "UsdPreviewSurface" || n.category == "open_pbr_surface" ||
           n.category == "standard_surface" || n.type == "material" || n.type == "surfaceshader" ||
           mtlx_defs_is_bsdf_closure(n.category);
}

// Asked after the uber-shaders and the graph lookup have had their turn; what it turns down is
// lowered as a generic OpenPBR surface.
static bool _is_closure_category(std::string_view c) {
    return mtlx_defs_is_bsdf_closure(c) || c == "surface" || c == "ND_surface" || c == "uniform_edf" ||
           c == "generalized_schlick_edf" || c == "layer" || c == "mix" || c == "add";
}

namespace {

// The lowering of `mtlx_document_to_node_graph` into the graph `ctx` holds;
// false when it failed, with why in `reason`.
bool _lower_document(Mtlx_Convert_Context& ctx, Mtlx_Document* document, std::string* reason) {
    auto fail = [] { return false; };

    // Takes the first material in document order and, if there is none, the first node that can
    // serve as a surface. Further materials in the document are not lowered.
    Mtlx_Node* root = nullptr;
    for (Mtlx_Node& n : document->nodes)
        if (n.category == "surfacematerial") {
            root = &n;
            break;
        }
    if (root == nullptr)
        for (Mtlx_Node& n : document->nodes)
            if (_is_root_candidate(n)) {
                root = &n;
                break;
            }
    if (root == nullptr) {
        // A definition library (stdlib, pbrlib, bxdf) is the common case:
        // said as such, so that it is not taken for a broken material.
        *reason = "it holds no material or surface shader to render";
        // Gives "no node graph" for 0, "1 node graph" for 1 and "2 node graphs" for 2.
        const auto count = [](size_t n, const char* what) {
            return n == 0 ? std::string("no ") + what : common::format("%d %s%s", int64_t(n), what, n == 1 ? "" : "s");
        };
        if (!document->nodedefs.empty() || !document->nodegraphs.empty())
            *reason += " (it holds " + count(document->nodedefs.size(), "node definition") + " and " +
                             count(document->nodegraphs.size(), "node graph") + ", as a definition library does)";
        return fail();
    }

    // Created ahead of the shader so that there is a socket to link to at the end. On failure the
    // caller destroys the graph with this node in it.
    Node_Handle output = nodes::node_instantiate(ctx.graph, &nodes::LUMAREK_SURFACE_OUTPUT_SCHEMA);
    Socket_Handle surface = mtlx_input_socket(&ctx, output, "surface");

    // Stays null for a shader at document level, and otherwise names the graph in which its inputs
    // must be resolved.
    Mtlx_Nodegraph* root_graph = nullptr;
    if (root->category == "surfacematerial") {
        Mtlx_Resolved_Input r;
        // The shader must arrive through a connection; a surfaceshader input holding a plain value
        // is refused as well.
        if (!mtlx_resolve(&ctx, nullptr, root, "surfaceshader", &STATIC_SURFACEMATERIAL_DEF, &r) ||
            !mtlx_resolved_linked(r)) {
            *reason = common::format("its material %q has no surface shader connected", root->name);
            return fail();
        }
        // From here on `root` is the shader, so the failure message further down names the shader
        // and not the material.
        root = r.upstream_node;
        root_graph = r.upstream_nodegraph;
    }

    Mtlx_Convert_Result lowered;
    std::string_view c = root->category;
    // The uber-shaders and "surface" are tested ahead of the graph lookup, so their own converters
    // are used even where the document or a library has a graph for that category. Moving the
    // lookup up would expand that graph instead.
    if (c == "gltf_pbr") {
        lowered = convert_gltf_pbr(&ctx, root, root_graph);
    } else if (c == "UsdPreviewSurface") {
        lowered = convert_usd_preview_surface(&ctx, root, root_graph);
    } else if (c == "open_pbr_surface") {
        lowered = convert_open_pbr_surface(&ctx, root, root_graph);
    } else if (c == "standard_surface") {
        lowered = convert_standard_surface(&ctx, root, root_graph);
    } else if (c == "surface") {
        lowered = convert_upstream_node(&ctx, root, root_graph, "");
    } else if (Mtlx_Nodegraph_Find impl = mtlx_resolve_nodegraph_for_category(&ctx, c, root_graph); impl.found) {
        // The shader node itself is the instance, so the graph's inputs are answered from the
        // values set on it.
        lowered = convert_compound_nodegraph_instance(&ctx, root, impl.graph);
    } else if (_is_closure_category(c)) {
        lowered = convert_upstream_node(&ctx, root, root_graph, "");
    } else {
        logging::warn(logging::Category::Material,
                      "MaterialX category '%s' is not an uber-shader, treating it as generic OpenPBR", c);
        lowered = convert_open_pbr_surface(&ctx, root, root_graph);
    }
    // A failed final link counts as failure too, since the output node would be left without a
    // surface.
    if (!mtlx_result_valid(lowered) || !mtlx_link(&ctx, lowered.node, lowered.socket, output, surface)) {
        *reason = common::format("its surface shader %q (%s) could not be lowered to a node graph", root->name,
                                 root->category);
        return fail();
    }
    return true;
}

}  // namespace

// Memory that runs out on the way (the document's graph, a library document
// read for a definition) fails the lowering with what it made released; the
// failure is counted, for the load that asked to be refused for it.
Mtlx_Graph_Result mtlx_document_to_node_graph(Mtlx_Document* document, std::pmr::memory_resource* allocator,
                                              Mtlx_Texture_Resolver resolver, void* user_data) {
    Mtlx_Graph_Result result;
    result.graph = nodes::graph_create(allocator);
    Mtlx_Convert_Context ctx;
    ctx.document = document;
    // The context points into the local result, so it must not be used once the function has
    // returned.
    ctx.graph = &result.graph;
    ctx.texture_resolver = resolver;
    ctx.texture_user_data = user_data;
    try {
        result.ok = _lower_document(ctx, document, &result.reason);
        // Inside the try block because copying the names allocates as well.
        if (result.ok) result.skipped_categories.assign(ctx.unresolved_named.begin(), ctx.unresolved_named.end());
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        // The list may be half filled if memory ran out during the copy above.
        result.skipped_categories.clear();
        result.reason = "out of memory";  // short enough to need no allocation
        result.ok = false;
    }
    // A caller must look at `ok` before using the graph: on failure it is already destroyed here.
    if (!result.ok) nodes::graph_destroy(&result.graph);
    // Reached after success, refusal and exhausted memory alike, and placed last because the
    // lowering uses nodes inside these documents.
    mtlx_context_release_libraries(&ctx);
    return result;
}

}  // namespace materialx
