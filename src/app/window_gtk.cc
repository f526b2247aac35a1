#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>

#include "app/window.h"
#include "app/window_requests.h"
#include "base/log.h"
#include "base/url.h"
#include "kestrel/build_config.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace app {
namespace {

constexpr const char* kScheme = "kestrel";
constexpr const char* kStartURL = "kestrel://app/";
constexpr const char* kBusyTitle = "正在操作设备 / Device busy";
constexpr const char* kBusyMessage =
    "请等待刷机或恢复出厂完成后再关闭窗口，否则设备可能无法启动。\n"
    "Wait for flashing or the factory restore to finish before closing.";

// Hands `task` to the main loop; safe from any thread.
void PostToMain(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

// Everything here is touched on the main thread only.
struct Window {
  desktop::Server* server;
  WindowHooks hooks;
  GtkWidget* window = nullptr;  // null once destroyed
  GtkWidget* view = nullptr;
  GtkWidget* busyBox = nullptr;       // the "Device busy" box while it shows
  GtkNativeDialog* picker = nullptr;  // the picker while it runs
  bool closing = false;               // the main loop has ended
  bool probed = false;
  PageRequests requests{PostToMain};
};

namespace {

// Runs `fn` on the main thread and waits for its result.
template <typename T>
T OnMainThread(std::function<T()> fn) {
  auto call = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto result = call->get_future();
  PostToMain([call] { (*call)(); });
  return result.get();
}

base::Result<std::string> Pick(WindowSlot* slot, const std::string& title,
                               GtkFileChooserAction action, const std::string& current,
                               const char* filterName, const std::vector<const char*>& patterns) {
  return OnMainThread<base::Result<std::string>>([=]() -> base::Result<std::string> {
    // One picker at a time; the others, and any asked while no window
    // shows, are answered as if cancelled.
    Window* w = slot->shown;
    if (!w || w->closing || !w->window || w->picker) return std::string();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w->window), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (std::string start = PickerStartFolder(current); !start.empty()) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    }
    if (filterName) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filterName);
      for (const char* p : patterns) gtk_file_filter_add_pattern(filter, p);
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::string chosen;
    w->picker = GTK_NATIVE_DIALOG(dialog);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    w->picker = nullptr;
    if (response == GTK_RESPONSE_ACCEPT && !w->closing && w->window) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = name;
        g_free(name);
      }
    }
    g_object_unref(dialog);
    return chosen;
  });
}

// The body is in memory (or in files the engine reads itself), so it is read
// here on the main thread, one byte past the limit at most.
std::string ReadBody(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buf[65536];
  while (body.size() <= desktop::Server::kMaxBody) {
    size_t room = desktop::Server::kMaxBody + 1 - body.size();
    gssize n = g_input_stream_read(in, buf, std::min(sizeof buf, room), nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(in);
  return body;
}

base::http::Request ToRequest(WebKitURISchemeRequest* request) {
  base::http::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto url = base::ParseUrl(uri);
  if (url) {
    auto path = base::PercentDecode(url->path);
    req.path = path ? *path : url->path;
    req.query = url->query;
  } else {
    req.path = "/";
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer user) {
          static_cast<base::http::Headers*>(user)->emplace_back(name, value);
        },
        &req.headers);
  }
  req.body = ReadBody(request);
  return req;
}

// Hands the answer to the engine. The headers object replaces the response's
// headers, content type included, so Content-Type travels inside it.
void Finish(WebKitURISchemeRequest* request, const base::http::Response& res) {
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : res.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  std::string type = res.Header("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void FinishCancelled(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page went away");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A file the development probe serves beside the page, with the page's
// headers.
bool ServeProbeFile(Window* w, const base::http::Request& req, base::http::Response& res) {
  if (!w->hooks.probe) return false;
  auto it = w->hooks.probe->files.find(req.path);
  if (it == w->hooks.probe->files.end()) return false;
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Content-Security-Policy", desktop::ContentSecurityPolicy());
  desktop::ServeContent(req, res, it->first, it->second, "", 0);
  return true;
}

// The request is read here, served by the server on a worker, and finished
// back here on the main thread, unless its page has gone away meanwhile.
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer user) {
  auto* w = static_cast<Window*>(user);
  base::http::Request req = ToRequest(request);
  auto res = std::make_shared<base::http::Response>();
  if (ServeProbeFile(w, req, *res)) {
    Finish(request, *res);
    return;
  }
  g_object_ref(request);
  desktop::Server* server = w->server;
  w->requests.Start(
      webkit_uri_scheme_request_get_web_view(request),
      [server, req = std::move(req), res](const base::Context& ctx) mutable {
        req.ctx = ctx;
        server->ServeHTTP(req, *res);
      },
      [request, res](bool deliver) {
        if (deliver) {
          Finish(request, *res);
        } else {
          FinishCancelled(request);
        }
        g_object_unref(request);
      });
}

void WriteSnapshot(WebKitWebView* view, GAsyncResult* result, const std::string& path) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(view, result, &error);
  if (!surface) {
    base::Logf("window: no snapshot: {}", error ? error->message : "unknown failure");
    if (error) g_error_free(error);
    return;
  }
  if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    base::Logf("window: cannot write the snapshot {}", path);
  }
  cairo_surface_destroy(surface);
}

// Runs the probe's script, takes the snapshot, then reports the answer.
void RunProbe(Window* w) {
  struct Run {
    Window* w;
    base::Result<std::string> answer = std::string();
  };
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(w->view), w->hooks.probe->script.c_str(), -1, nullptr, nullptr,
      "kestrel://app/probe", nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        auto* run = new Run{static_cast<Window*>(user)};
        auto* view = WEBKIT_WEB_VIEW(source);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(view, result, &error);
        if (!value) {
          run->answer = base::Fail(error ? error->message : "the probe failed");
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          run->answer = json ? std::string(json) : std::string("null");
          g_free(json);
          g_object_unref(value);
        }
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer user) {
              std::unique_ptr<Run> run(static_cast<Run*>(user));
              const WindowProbe& probe = *run->w->hooks.probe;
              if (!probe.snapshotPath.empty()) {
                WriteSnapshot(WEBKIT_WEB_VIEW(source), result, probe.snapshotPath);
              }
              if (probe.done) probe.done(std::move(run->answer));
            },
            run);
      },
      w);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer user) {
  auto* w = static_cast<Window*>(user);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The document that asked for the requests still running is gone.
    w->requests.PageGone(view);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    base::Logf("window: showing {}", webkit_web_view_get_uri(view));
    if (w->hooks.probe && !w->probed) {
      w->probed = true;
      RunProbe(w);
    }
  }
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  base::Logf("window: cannot show {}: {}", uri, error ? error->message : "unknown failure");
  return FALSE;
}

// The close guard: while a device job runs the close is refused and the
// "Device busy" box shows (one at a time) until the user dismisses it.
bool RefuseClose(Window* w) {
  if (!w->hooks.busy || !w->hooks.busy()) return false;
  if (w->busyBox) {
    gtk_window_present(GTK_WINDOW(w->busyBox));
    return true;
  }
  w->busyBox = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                      "%s", kBusyMessage);
  gtk_window_set_title(GTK_WINDOW(w->busyBox), kBusyTitle);
  g_signal_connect(w->busyBox, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  g_signal_connect(w->busyBox, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer user) {
                     static_cast<Window*>(user)->busyBox = nullptr;
                   }),
                   w);
  gtk_widget_show(w->busyBox);
  return true;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer user) {
  return RefuseClose(static_cast<Window*>(user));  // true keeps the window open
}

// Interrupt and termination signals close the window through the same guard.
// Not through a close request: while the modal box shows, the window would
// never see it.
gboolean OnTerminationSignal(gpointer user) {
  auto* w = static_cast<Window*>(user);
  if (w->window && !RefuseClose(w)) gtk_widget_destroy(w->window);
  return G_SOURCE_CONTINUE;
}

void SetIcon(GtkWidget* window) {
  std::string_view png = WindowIcon();
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  if (GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
  } else {
    base::Log("window: the built-in icon cannot be read");
  }
  g_object_unref(loader);
}

// The page's scheme: every request of the view is served by `w`'s server.
WebKitWebContext* RegisterScheme(Window* w) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, OnSchemeRequest, w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // Module scripts are fetched in CORS mode.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

// The window with its view, and the signals that end them.
void BuildWindow(Window* w, WebKitWebContext* context) {
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), kestrel::ProductTitle());
  gtk_window_set_default_size(GTK_WINDOW(w->window), 1280, 860);
  GdkGeometry geometry{};
  geometry.min_width = 980;
  geometry.min_height = 680;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  SetIcon(w->window);
  atk_object_set_description(gtk_widget_get_accessible(w->window), kDescription);

  w->view = webkit_web_view_new_with_context(context);
  GdkRGBA background{12 / 255.0, 12 / 255.0, 13 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(w->view), &background);
  gtk_container_add(GTK_CONTAINER(w->window), w->view);

  g_signal_connect(w->view, "load-changed", G_CALLBACK(OnLoadChanged), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  g_signal_connect(w->view, "destroy", G_CALLBACK(+[](GtkWidget* view, gpointer user) {
                     static_cast<Window*>(user)->requests.PageGone(view);
                   }),
                   w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(OnDelete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer user) {
                     auto* w = static_cast<Window*>(user);
                     w->window = nullptr;
                     if (w->busyBox) gtk_widget_destroy(w->busyBox);
                     if (w->picker) gtk_native_dialog_hide(w->picker);  // ends its run
                     gtk_main_quit();
                   }),
                   w);
}

}  // namespace

bool WindowAvailable() { return true; }

desktop::NativeHooks WindowNativeHooks(WindowSlot& slot) {
  WindowSlot* s = &slot;
  desktop::NativeHooks hooks;
  hooks.chooseDir = [s](const std::string& title, const std::string& current) {
    return Pick(s, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, current, nullptr, {});
  };
  hooks.chooseFile = [s](const std::string& title) {
    return Pick(s, title, GTK_FILE_CHOOSER_ACTION_OPEN, "", "Firmware (*.bin)", {"*.bin"});
  };
  hooks.chooseImage = [s](const std::string& title) {
    return Pick(s, title, GTK_FILE_CHOOSER_ACTION_OPEN, "",
                "Images (*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp;*.heic)",
                {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.gif", "*.bmp", "*.heic"});
  };
  hooks.openURL = [](const std::string& url) { return platform::OpenURL(url); };
  return hooks;
}

base::Status RunUI(desktop::Server& server, WindowSlot& slot, const WindowHooks& hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("cannot open the display");
  g_set_prgname("kestrel");
  g_set_application_name(kestrel::ProductTitle());
  Window w{&server, hooks};
  BuildWindow(&w, RegisterScheme(&w));
  slot.shown = &w;

  // The signals stay blocked in the other threads; here they wake the main
  // loop, every time one arrives.
  guint sigint = g_unix_signal_add(SIGINT, OnTerminationSignal, &w);
  guint sigterm = g_unix_signal_add(SIGTERM, OnTerminationSignal, &w);
  platform::UnblockTerminationSignals();

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w.view), kStartURL);
  gtk_widget_show_all(w.window);
  gtk_main();

  w.closing = true;
  if (hooks.shutdown) hooks.shutdown();
  // Requests still running end early, and the loop turns until each has
  // been finished, so nothing they use goes away under them.
  w.requests.Close();
  while (!w.requests.Idle()) g_main_context_iteration(nullptr, TRUE);
  platform::BlockTerminationSignals();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  // Removing the last source puts back the default action, and the threads
  // the view started take signals: one more during the rest of the shutdown
  // would end the process before it has released what it holds.
  platform::IgnoreTerminationSignals();
  slot.shown = nullptr;
  return {};
}

}  // namespace app
