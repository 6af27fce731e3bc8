// File dialogs beside the frame loop.
//
// The desktop's chooser is a process of its own: the frame that asks for a
// file starts it and goes on; every frame after polls it, so the window keeps
// drawing and the viewport keeps refining while the user browses. The frame
// that reads the answer acts on it as the asking control would have. Until
// then the window is held for the request: it takes no input but Escape
// (which closes the chooser) and a quit, under a plate saying where the user
// is asked (one of the viewport's notices).

#include "common/format.h"
#include "logging/logger.h"
#include "main/app.h"
#include "main/main_internal.h"

namespace test {

using logging::Category;

bool app_file_dialog_running(const App_State* app) { return app->file_dialog.session.running; }

static void _act_on_answer(App_State* app, File_Request request, const std::string& path) {
    switch (request) {
        case File_Request::Open_Scene:
            app_load_scene_from_path(app, path, app->allocator, Scene_Road::Open_Dialog);
            break;
        case File_Request::Save_Viewport: app_save_viewport_image(app, path); break;
        case File_Request::Environment_Map: _load_env_hdri_answer(app, path, app->allocator); break;
        case File_Request::Image_Texture: _load_texture_from_path(app, path); break;
        case File_Request::Render_Output: modal_render_set_path(&app->modal_render, path, false); break;
        case File_Request::None: break;
    }
}

static void _finish(App_State* app) {
    File_Dialog_State& d = app->file_dialog;
    const File_Request request = d.request;
    const bool ok = d.session.ok;
    const std::string path = std::move(d.session.path);
    d = File_Dialog_State{};
    if (ok) _act_on_answer(app, request, path);
}

bool app_begin_file_dialog(App_State* app, File_Request request, const platform::Dialog_Request& dialog) {
    File_Dialog_State& d = app->file_dialog;
    if (d.session.running) return false;
    d.request = request;
    d.title.assign(dialog.title);
    if (!platform::begin_file_dialog(&d.session, dialog)) {
        // Without a chooser the asking control would seem to do nothing: the
        // viewport says what is missing (one notice, renewed by each ask).
        if (d.session.no_chooser) {
            app->viewport_notice = {"No file dialog can open: install zenity or kdialog",
                                    "(for example: sudo apt-get install zenity)"};
            app->viewport_notice_time_ns = 0;
        }
        d = File_Dialog_State{};
        return false;
    }
    if (d.session.answered) _finish(app);
    return true;
}

void app_poll_file_dialog(App_State* app) {
    File_Dialog_State& d = app->file_dialog;
    if (!d.session.running) return;
    if (platform::poll_file_dialog(&app->platform, &d.session)) _finish(app);
}

void app_cancel_file_dialog(App_State* app) {
    File_Dialog_State& d = app->file_dialog;
    if (!d.session.running) return;
    logging::info(Category::Platform, "File dialog %q closed from the window", std::string_view(d.title));
    platform::cancel_file_dialog(&d.session);
    d = File_Dialog_State{};
}

static std::string_view _request_name(File_Request request) {
    switch (request) {
        case File_Request::Open_Scene: return "Open Scene";
        case File_Request::Save_Viewport: return "Save Viewport";
        case File_Request::Environment_Map: return "Environment Map";
        case File_Request::Image_Texture: return "Image Texture";
        case File_Request::Render_Output: return "Render Output";
        case File_Request::None: break;
    }
    return "File";
}

std::string app_file_dialog_plate_text(const App_State* app) {
    if (!app_file_dialog_running(app)) return {};
    return common::format("%s: choose in the file dialog (Escape closes it)", _request_name(app->file_dialog.request));
}

}  // namespace test
