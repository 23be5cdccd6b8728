// The shell on GTK 3: a GtkApplication (uniqueness over the session bus), a
// WebKit view fed only by our own address scheme, and an AppIndicator tray.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "shell/shell.hpp"

namespace shell {
namespace {

constexpr const char* kScheme = "velmo";
// Has no trailing slash: the configured page path is appended directly and is_page_address expects
// the slash next.
constexpr const char* kOrigin = "velmo://localhost";
// Appears again as the detail of the signal name in build_window, as does kDragHandler; a rename
// must change both places, or messages find no listener.
constexpr const char* kBridgeHandler = "velmo";
// Both the file name that write_icon gives the picture and the name the indicator looks up, so the
// two must stay equal.
constexpr const char* kIconName = "velmo-tray";
constexpr const char* kDragHandler = "velmoDrag";

// Runs in every page before its own scripts. A press of the primary button
// on a drag region (not on a link or control inside it) asks the shell to
// move the window; the shell does so only for a press it saw itself.
std::string drag_region_script() {
    const std::string attribute(kDragRegionAttribute);
    // The detail field counts clicks, so the second press of a double click, with detail 2, starts
    // no drag. The final true listens in the capture phase, so the press is seen before handlers
    // on the elements inside.
    return "document.addEventListener('mousedown', (e) => {"
           " if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;"
           " if (!e.target.closest('[" +
           attribute +
           "]')) return;"
           " if (e.target.closest('a, button, input, select, textarea, label')) return;"
           " window.webkit.messageHandlers." +
           kDragHandler +
           ".postMessage(null);"
           "}, true);";
}

// A GObject reference that lets go when it goes.
template <class T>
struct GRef {
    // Takes over a reference the caller already owns and adds none. Copying is off because two
    // holders would release the same reference twice.
    T* p = nullptr;
    GRef() = default;
    explicit GRef(T* raw) : p(raw) {}
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() {
        if (p) g_object_unref(p);
    }
};

bool is_page_address(const char* uri) {
    if (!uri) return false;
    const std::string_view u(uri);
    const std::string_view origin(kOrigin);
    return u.size() > origin.size() && u.substr(0, origin.size()) == origin &&
           u[origin.size()] == '/';
}

// Window, page and tray belong to the thread that runs the GTK loop. Other threads reach them
// through post(), post_and_wait() and exit(); the tray model has its own lock for reading.
// Instances must be owned by a shared_ptr, since post() calls shared_from_this().
class GtkShell final : public Shell {
public:
    explicit GtkShell(Config config) : config_(std::move(config)) {}

    // Covers a shell let go without a completed run(). After a normal run the stored path is
    // already empty and this does nothing.
    ~GtkShell() override { remove_icon_folder(); }

    // Blocks until the application quits. Even when the display cannot be opened, finish_loop() is
    // called, so threads already in post_and_wait() are released instead of waiting for a loop
    // that will not come.
    int run(Handlers handlers) override {
        handlers_ = std::move(handlers);
        if (!gtk_init_check(nullptr, nullptr)) {
            std::fputs("velmo: cannot open the display\n", stderr);
            finish_loop();
            return 1;
        }
        app_ = gtk_application_new(config_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
        // GLib delivers these from the main loop and not inside a signal handler, so on_signal may
        // take locks and call the program's handlers.
        const guint term = g_unix_signal_add(SIGTERM, on_signal, this);
        const guint intr = g_unix_signal_add(SIGINT, on_signal, this);
        const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
        g_source_remove(term);
        g_source_remove(intr);
        finish_loop();
        remove_icon_folder();
        g_object_unref(app_);
        app_ = nullptr;
        // A second start hands over and returns the loop's own status.
        return primary_ ? exit_code_.load() : status;
    }

    // May be called from any thread and returns before the loop ends. The code is stored first, so
    // a later call made before run() returns overrides an earlier one.
    void exit(int code) override {
        exit_code_.store(code);
        (void)post([this] { end_loop(); });
    }

    // Queues the task for the GTK thread and returns false once the loop has ended. Tasks run at
    // default priority, ahead of GTK's redraw and idle work.
    bool post(std::function<void()> task) override {
        if (ended_.load()) return false;
        auto* boxed = new Task{std::move(task), shared_from_this()};
        g_idle_add_full(G_PRIORITY_DEFAULT, run_task, boxed, drop_task);
        return true;
    }

    // Must not be called on the GTK thread: it would block the loop that has to run the task.
    // False means the loop ended before the task was seen to finish.
    bool post_and_wait(std::function<void()> task) override {
        // Shared with the task because the waiter may give up and return while the task is still
        // queued; a flag on the stack would be gone by then.
        auto done = std::make_shared<bool>(false);
        const bool posted = post([this, task = std::move(task), done] {
            task();
            std::lock_guard lock(wait_mutex_);
            *done = true;
            waiters_.notify_all();
        });
        if (!posted) return false;
        std::unique_lock lock(wait_mutex_);
        // The end of the loop also wakes this wait, so a task that is never run cannot hold its
        // caller forever.
        waiters_.wait(lock, [&] { return *done || ended_.load(); });
        return *done;
    }

    void show_window() override {
        if (!window_) return;
        gtk_widget_show(window_);
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    }

    void hide_window() override {
        if (window_) gtk_widget_hide(window_);
    }

    bool window_visible() const override { return window_ && gtk_widget_get_visible(window_); }

    // Sends the same event a click on the close button would, so on_delete decides here too. It
    // reports the event as handled, which hides the window and keeps it from being destroyed
    // below.
    void request_close() override {
        if (!window_) return;
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        // Freeing the event drops a reference on its window, so one is added here to balance it.
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
        gboolean handled = FALSE;
        g_signal_emit_by_name(window_, "delete-event", event, &handled);
        gdk_event_free(event);
        if (!handled) gtk_widget_destroy(window_);
    }

    velmo::Result<void, std::string> set_tray(const TraySpec& spec) override;
    void set_checked(std::string_view item_id, bool checked) override;
    void set_tooltip(std::string_view text) override;
    TrayModel tray_model() const override {
        std::lock_guard lock(model_mutex_);
        return model_;
    }
    // Acts as a user's click would: a check item flips its state and on_item_activate then runs
    // the menu handler. Unknown ids are ignored.
    void click(std::string_view item_id) override {
        const int i = item_index(item_id);
        if (i >= 0 && menu_items_[static_cast<std::size_t>(i)]) {
            gtk_menu_item_activate(GTK_MENU_ITEM(menu_items_[static_cast<std::size_t>(i)]));
        }
    }

    int window_moves() const override { return window_moves_; }

    // The body runs as an async function, so it may await and hands back its result with return.
    // Without a page, `done` is called before this returns; otherwise it is called later from the
    // loop.
    void run_script(std::string body,
                    std::function<void(bool ok, std::string result)> done) override {
        if (!view_) {
            done(false, "no page");
            return;
        }
        // Moved to the heap because the callback takes a plain pointer; on_script_done owns and
        // frees it.
        auto* boxed = new std::function<void(bool, std::string)>(std::move(done));
        webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view_), body.c_str(), -1,
                                                       nullptr, nullptr, nullptr, nullptr,
                                                       on_script_done, boxed);
    }

    std::optional<std::filesystem::path> resource_dir() const override {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        // Goes from the program's folder to its sibling: /opt/app/bin/velmo gives
        // /opt/app/share/velmo. A missing folder yields nothing.
        const auto dir = exe.parent_path().parent_path() / "share" / "velmo";
        if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
        return dir;
    }

private:
    struct Task {
        std::function<void()> fn;
        std::shared_ptr<Shell> keep;  // the shell outlives its queued tasks
    };

    static gboolean run_task(gpointer data) {
        static_cast<Task*>(data)->fn();
        return G_SOURCE_REMOVE;
    }
    // GLib calls this when it removes the source, whether or not the task ran, so the box and its
    // hold on the shell are freed either way.
    static void drop_task(gpointer data) { delete static_cast<Task*>(data); }

    // After this, waiters give up and posts are refused.
    void finish_loop() {
        // The flag changes under the waiters' mutex; otherwise a waiter could test it, miss the
        // notification and then sleep for good.
        std::lock_guard lock(wait_mutex_);
        ended_.store(true);
        waiters_.notify_all();
    }

    // Runs on the GTK thread. The guard makes the exit handler run once, even if a signal and
    // exit() both arrive or the handler itself asks to exit.
    void end_loop() {
        if (exiting_ || !app_) return;
        exiting_ = true;
        // Called before the quit, while the window, page and tray still exist.
        if (handlers_.exit) handlers_.exit(*this);
        g_application_quit(G_APPLICATION(app_));
    }

    static gboolean on_signal(gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        s->exit_code_.store(0);
        s->end_loop();
        // Keeps the source installed, so the g_source_remove calls in run() still find a valid id.
        return G_SOURCE_CONTINUE;
    }

    // Runs in the first instance, both for its own start and when a later start hands over. The
    // first call builds everything; further ones just tell the program to reopen. In a process
    // that handed over it does not run, so primary_ stays false and run() returns the loop's
    // status.
    static void on_activate(GtkApplication*, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        if (s->primary_) {
            if (s->handlers_.reopen) s->handlers_.reopen(*s);
            return;
        }
        s->primary_ = true;
        // Built before the startup handler so that the handler can already use the window and
        // page. It is shown after startup succeeds, so a failed start shows no window and ends
        // with code 1.
        s->build_window();
        if (s->handlers_.startup) {
            auto started = s->handlers_.startup(*s);
            if (!started) {
                std::fprintf(stderr, "velmo: %s\n", started.error().c_str());
                s->exit_code_.store(1);
                s->end_loop();
                return;
            }
        }
        s->show_window();
    }

    // ---- The window and its page ----

    void build_window() {
        // The window belongs to the application, which keeps running as long as the window exists,
        // even hidden.
        window_ = gtk_application_window_new(app_);
        const WindowSpec& w = config_.window;
        gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
        GdkGeometry hints{};
        hints.min_width = w.min_width;
        hints.min_height = w.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        if (!w.maximizable) {
            // Window managers offer no zoom button on a dialog-type window.
            gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
        }
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

        // Nothing the page does is kept on disk.
        GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
        // The data manager can be given at construction alone. The context holds its own
        // reference, so the local one may go at the end of this function.
        context_ = WEBKIT_WEB_CONTEXT(
            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.p, nullptr));
        webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        // Secure makes the page count like one served over HTTPS, so features limited to secure
        // contexts work. Local keeps pages of ordinary schemes from linking to it.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_local(security, kScheme);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Connected before the handler is registered, so no message can come in without a
        // listener.
        g_signal_connect(content, "script-message-with-reply-received::velmo",
                         G_CALLBACK(on_bridge_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, kBridgeHandler, nullptr);
        g_signal_connect(content, "script-message-received::velmoDrag", G_CALLBACK(on_drag_message),
                         this);
        webkit_user_content_manager_register_script_message_handler(content, kDragHandler);
        const std::string drag_script = drag_region_script();
        // Injected in the top frame alone; drag regions inside embedded frames do not move the
        // window.
        WebKitUserScript* script =
            webkit_user_script_new(drag_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        // Context and content manager are fixed when the view is created and cannot be set later,
        // so both must be complete before this point.
        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                  "user-content-manager", content, nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
        g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
        g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);
        gtk_container_add(GTK_CONTAINER(window_), view);
        view_ = view;
        gtk_widget_show(view);
        // The configured page must begin with a slash, or on_decide_policy refuses the address.
        // Loading comes last, once the scheme, message handlers and policy are in place for the
        // first request.
        const std::string start = std::string(kOrigin) + w.page;
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
    }

    static void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the callback boxed in run_script, so it is freed on every return
        // below.
        std::unique_ptr<std::function<void(bool, std::string)>> done(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
            std::string why = error ? error->message : "failed";
            if (error) g_error_free(error);
            (*done)(false, why);
            return;
        }
        // Undefined has no JSON form, so a script that returns nothing reports the text null, just
        // as one that returns null does.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        (*done)(true, json ? json : "null");
        g_free(json);
        g_object_unref(value);
    }

    // The page's message arrives after the press has been handed on, so the
    // press it refers to is kept here until the button comes up again.
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        // The extra double-click events that GTK sends have another type and do not replace the
        // stored press. Returning FALSE lets the page receive the event as well.
        if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
            s->press_ = Press{static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                              event->time};
        }
        return FALSE;
    }

    // Once the button is up, a drag message that arrives late finds no press and is dropped.
    static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
        if (event->button == GDK_BUTTON_PRIMARY) static_cast<GtkShell*>(self)->press_.reset();
        return FALSE;
    }

    static void on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        if (!s->press_ || !s->window_) return;  // a script alone cannot move the window
        const Press p = *s->press_;
        // Cleared before the move starts, so one press can start one move at most, however many
        // messages the page sends.
        s->press_.reset();
        // The window manager takes over the drag from here and needs the screen position and time
        // of the real press.
        gtk_window_begin_move_drag(GTK_WINDOW(s->window_), GDK_BUTTON_PRIMARY, p.x_root, p.y_root,
                                   p.time);
        ++s->window_moves_;
    }

    // TRUE stops GTK's default handling, which would destroy the window and with it the page's
    // state. A later show_window() brings back the same page.
    static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
        gtk_widget_hide(window);
        return TRUE;  // the window stays; only hidden
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) {
        return TRUE;  // no "reload" or "inspect" over the app's page
    }

    // FALSE leaves the decision to WebKit and is used for responses. New windows are refused, and
    // navigation goes ahead just for addresses under the shell's own origin, so a link to another
    // site does nothing.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        if (!is_page_address(webkit_uri_request_get_uri(request))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }

    // Serves one page resource from the asset callback. A foreign address, a missing callback and
    // an unknown path all end in the same not-found error.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<Asset> asset;
        if (is_page_address(uri) && s->config_.assets) {
            asset = s->config_.assets(webkit_uri_scheme_request_get_path(request));
        }
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const auto size = static_cast<gint64>(asset->bytes.size());
        // Copies the bytes, so the response does not depend on the asset, which is destroyed when
        // this function returns while WebKit may still be reading.
        GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
        GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.p, size));
        webkit_uri_scheme_response_set_status(response.p, 200, nullptr);
        // WebKit takes the bare type here and the parameters (the charset)
        // from the header; a type with parameters would not count as a
        // style sheet or script under "nosniff".
        const std::string& type = asset->content_type;
        // As an example, "text/css; charset=utf-8" gives "text/css". Without a semicolon find
        // returns npos and the whole type is kept.
        const std::string mime = type.substr(0, type.find(';'));
        webkit_uri_scheme_response_set_content_type(response.p, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", s->config_.csp.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response.p, headers);  // takes it
        webkit_uri_scheme_request_finish_with_response(request, response.p);
    }

    // {command: string, args: object} → the handler's JSON text, or an error
    // that rejects the page's promise.
    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self) {
        // The reply is given before this returns, so a slow command handler holds up the GTK loop
        // and the window with it.
        auto* s = static_cast<GtkShell*>(self);
        const BridgeReply answer = s->answer(message);
        if (answer.ok) {
            // A new value must live in a script context, and the message's own is used. The page
            // gets a string holding JSON and has to parse it itself.
            GRef<JSCValue> text(
                jsc_value_new_string(jsc_value_get_context(message), answer.text.c_str()));
            webkit_script_message_reply_return_value(reply, text.p);
        } else {
            webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
        }
        return TRUE;
    }

    // Checks the message's shape before anything reaches the program. Each refusal carries the
    // text with which the page's promise is rejected.
    BridgeReply answer(JSCValue* message) {
        if (!jsc_value_is_object(message)) return {false, "a bridge message is an object"};
        GRef<JSCValue> command(jsc_value_object_get_property(message, "command"));
        GRef<JSCValue> args(jsc_value_object_get_property(message, "args"));
        if (!jsc_value_is_string(command.p)) return {false, "the command is not a text"};
        // In JavaScript an array is an object too, so it has to be ruled out separately.
        if (!jsc_value_is_object(args.p) || jsc_value_is_array(args.p)) {
            return {false, "the arguments are not an object"};
        }
        char* name = jsc_value_to_string(command.p);
        char* json = jsc_value_to_json(args.p, 0);
        // This refusal stands unless both texts exist and a command handler is set. The handler
        // sees the arguments as JSON text and checks the contents itself.
        BridgeReply r{false, "the program has no command handler"};
        if (name && json && handlers_.command) r = handlers_.command(name, json);
        g_free(name);
        g_free(json);
        return r;
    }

    // ---- The tray ----

    int item_index(std::string_view id) const {
        std::lock_guard lock(model_mutex_);
        for (std::size_t i = 0; i < model_.items.size(); ++i) {
            // An empty id matches nothing, so items without one, such as plain separators, cannot
            // be clicked or checked by id. With equal ids the first item wins.
            if (!id.empty() && model_.items[i].id == id) return static_cast<int>(i);
        }
        return -1;
    }

    struct ItemRef {
        GtkShell* shell;
        std::size_t index;
    };

    // Copies the id and releases the lock before calling the handler. The handler may call
    // set_checked() or tray_model(), which take the same lock and would otherwise deadlock.
    static void on_item_activate(GtkMenuItem* item, gpointer data) {
        auto* ref = static_cast<ItemRef*>(data);
        GtkShell* s = ref->shell;
        std::string id;
        {
            std::lock_guard lock(s->model_mutex_);
            TrayItem& it = s->model_.items[ref->index];
            if (it.kind == ItemKind::Check) {
                // GTK has already flipped the item by now, so the model copies the new state from
                // the widget and does not toggle its own.
                it.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
            }
            ++s->model_.clicks[ref->index];
            id = it.id;
        }
        if (s->handlers_.menu) s->handlers_.menu(*s, id);
    }

    velmo::Result<void, std::string> write_icon(const std::string& png) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        GError* error = nullptr;
        // Decodes the picture just to check it; the original bytes are what gets written. Closing
        // matters too, as a truncated file may show its error there.
        const bool decoded =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    &error) &&
            gdk_pixbuf_loader_close(loader, &error);
        g_object_unref(loader);
        if (!decoded) {
            std::string why = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            return velmo::Err("the tray icon does not decode: " + why);
        }
        // The indicator takes icons by name from a folder: a private one,
        // removed again at exit.
        const std::string pattern = std::string(g_get_user_runtime_dir()) + "/velmo-tray-XXXXXX";
        std::string folder = pattern;
        // g_mkdtemp replaces the X's in place, so the string then holds the real folder name. The
        // fallback builds its pattern anew from the temporary folder.
        if (!g_mkdtemp(folder.data())) {
            folder = std::string(g_get_tmp_dir()) + "/velmo-tray-XXXXXX";
            if (!g_mkdtemp(folder.data()))
                return velmo::Err(std::string("no folder for the tray icon"));
        }
        icon_folder_ = folder;
        std::ofstream out(folder + "/" + kIconName + ".png", std::ios::binary);
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        if (!out) return velmo::Err(std::string("cannot write the tray icon"));
        return {};
    }

    void remove_icon_folder() {
        if (icon_folder_.empty()) return;
        std::error_code ec;
        // The error code overload does not throw on a failed removal, which matters because the
        // destructor comes through here.
        std::filesystem::remove_all(icon_folder_, ec);
        icon_folder_.clear();
    }

    Config config_;
    Handlers handlers_;
    GtkApplication* app_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    // Runs parallel to menu_handlers_ and the model's items: index i is the same entry in all
    // three. Separators keep their place, with handler id 0.
    std::vector<GtkWidget*> menu_items_;
    std::vector<gulong> menu_handlers_;
    // Leaves separators out, so its positions differ from the menu's; each ref therefore carries
    // its own index. The refs are allocated singly because the signals hold raw pointers, which
    // must survive growth of the vector.
    std::vector<std::unique_ptr<ItemRef>> item_refs_;
    std::string icon_folder_;
    struct Press {
        int x_root;
        int y_root;
        guint32 time;
    };
    // Set while the primary button is down over the page and no drag has used the press yet.
    std::optional<Press> press_;
    int window_moves_ = 0;
    bool primary_ = false;
    bool exiting_ = false;
    std::atomic<int> exit_code_{0};
    // Atomic for the quick check in post(), but set under wait_mutex_ so that waiters do not miss
    // it.
    std::atomic<bool> ended_{false};

    mutable std::mutex model_mutex_;  // the model is read from test threads too
    TrayModel model_;

    std::mutex wait_mutex_;
    std::condition_variable waiters_;
};

// Call it on the GTK thread, once per shell. The model is filled before any signal is connected,
// so on_item_activate finds a valid index.
velmo::Result<void, std::string> GtkShell::set_tray(const TraySpec& spec) {
    if (indicator_) return velmo::Err(std::string("the tray exists already"));
    if (auto written = write_icon(spec.icon_png); !written) return written;
    menu_ = gtk_menu_new();
    {
        std::lock_guard lock(model_mutex_);
        model_ =
            TrayModel{spec.id, spec.tooltip, spec.items, std::vector<int>(spec.items.size(), 0)};
    }
    for (std::size_t i = 0; i < spec.items.size(); ++i) {
        const TrayItem& it = spec.items[i];
        GtkWidget* w = nullptr;
        switch (it.kind) {
            case ItemKind::Separator:
                w = gtk_separator_menu_item_new();
                break;
            case ItemKind::Check:
                w = gtk_check_menu_item_new_with_label(it.text.c_str());
                // Set before the signal is connected below, so the initial state does not count as
                // a click.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
                break;
            case ItemKind::Item:
                w = gtk_menu_item_new_with_label(it.text.c_str());
                break;
        }
        gtk_widget_set_sensitive(w, it.enabled);
        gulong handler = 0;
        if (it.kind != ItemKind::Separator) {
            item_refs_.push_back(std::make_unique<ItemRef>(ItemRef{this, i}));
            handler = g_signal_connect(w, "activate", G_CALLBACK(on_item_activate),
                                       item_refs_.back().get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
        menu_items_.push_back(w);
        menu_handlers_.push_back(handler);
    }
    gtk_widget_show_all(menu_);
    // Created after write_icon has set the folder, since the indicator looks for the icon there by
    // name. From here on indicator_ is set and a second tray is refused.
    indicator_ = app_indicator_new_with_path(spec.id.c_str(), kIconName,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_folder_.c_str());
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void GtkShell::set_checked(std::string_view item_id, bool checked) {
    const int i = item_index(item_id);
    if (i < 0) return;
    const auto at = static_cast<std::size_t>(i);
    GtkWidget* w = menu_items_[at];
    // Plain items and separators have no check state, so a call with their id changes neither
    // widget nor model.
    if (!GTK_IS_CHECK_MENU_ITEM(w)) return;
    // GTK emits "activate" when a check item's state is set, as if clicked:
    // without the block, showing the filter's state would switch it.
    g_signal_handler_block(w, menu_handlers_[at]);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
    g_signal_handler_unblock(w, menu_handlers_[at]);
    // Taken after the widget is updated and not around it: the blocked handler would not have
    // recorded the new state, so the model is updated by hand.
    std::lock_guard lock(model_mutex_);
    model_.items[at].checked = checked;
}

// Works before a tray exists too, but then changes just the model, and set_tray() later replaces
// that text with its own.
void GtkShell::set_tooltip(std::string_view text) {
    const std::string t(text);
    // The indicator has no tooltip; its title is what status areas show.
    if (indicator_) app_indicator_set_title(indicator_, t.c_str());
    std::lock_guard lock(model_mutex_);
    model_.tooltip = t;
}

}  // namespace

// Opens nothing yet; display, window and page come with run(). The shared_ptr made here is what
// the queued tasks extend.
std::shared_ptr<Shell> create(Config config) {
    return std::make_shared<GtkShell>(std::move(config));
}

}  // namespace shell
