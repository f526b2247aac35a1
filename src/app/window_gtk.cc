#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <thread>

#include "app/window.h"
#include "base/log.h"
#include "base/url.h"
#include "kestrel/build_config.h"
#include "platform/platform.h"

namespace app {
namespace {

constexpr const char* kScheme = "kestrel";
constexpr const char* kBusyTitle = "正在操作设备 / Device busy";
constexpr const char* kBusyMessage =
    "请等待刷机或恢复出厂完成后再关闭窗口，否则设备可能无法启动。\n"
    "Wait for flashing or the factory restore to finish before closing.";

struct Window {
  desktop::Server* server;
  WindowHooks hooks;
  GtkWidget* window = nullptr;
};

// Runs `fn` on the GTK main thread and waits for its result.
template <typename T>
T OnMainThread(std::function<T()> fn) {
  struct Call {
    std::function<T()> fn;
    std::promise<T> result;
  };
  auto* call = new Call{std::move(fn), {}};
  auto future = call->result.get_future();
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->result.set_value(c->fn());
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  return future.get();
}

base::Result<std::string> Pick(Window* w, const std::string& title, GtkFileChooserAction action,
                               const std::string& current, const char* filterName,
                               const std::vector<const char*>& patterns) {
  return OnMainThread<base::Result<std::string>>([=]() -> base::Result<std::string> {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w->window), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (!current.empty()) {
      std::string parent = current.substr(0, current.find_last_of('/'));
      if (!parent.empty()) gtk_file_chooser_set_current_folder(chooser, parent.c_str());
    }
    if (filterName) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filterName);
      for (const char* p : patterns) gtk_file_filter_add_pattern(filter, p);
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::string chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = name;
        g_free(name);
      }
    }
    g_object_unref(dialog);
    return chosen;
  });
}

void InstallHooks(Window* w) {
  desktop::Server& s = *w->server;
  s.chooseDir = [w](const std::string& title, const std::string& current) {
    return Pick(w, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, current, nullptr, {});
  };
  s.chooseFile = [w](const std::string& title) {
    return Pick(w, title, GTK_FILE_CHOOSER_ACTION_OPEN, "", "Firmware (*.bin)", {"*.bin"});
  };
  s.chooseImage = [w](const std::string& title) {
    return Pick(w, title, GTK_FILE_CHOOSER_ACTION_OPEN, "",
                "Images (*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp;*.heic)",
                {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.gif", "*.bmp", "*.heic"});
  };
  s.openURL = [](const std::string& url) { return platform::OpenURL(url); };
}

std::string ReadBody(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
    if (body.size() > desktop::Server::kMaxBody) break;  // the limit is passed: stop reading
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
  return req;
}

void Finish(WebKitURISchemeRequest* request, base::http::Response res) {
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : res.headers) {
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
      // WebKit wants the bare MIME type here: with its parameters
      // ("text/css; charset=utf-8") it matches no type, and under nosniff the
      // page's style sheet and scripts are refused.
      std::string mime = v.substr(0, v.find(';'));
      while (!mime.empty() && mime.back() == ' ') mime.pop_back();
      webkit_uri_scheme_response_set_content_type(response, mime.c_str());
      soup_message_headers_append(headers, k.c_str(), v.c_str());
    } else {
      soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

// Every request of the page goes to the server on a thread of its own (long
// polls block), and the answer is handed back on the main thread.
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer user) {
  auto* w = static_cast<Window*>(user);
  g_object_ref(request);
  base::http::Request req = ToRequest(request);
  std::thread([w, request, req = std::move(req)]() mutable {
    req.body = ReadBody(request);
    base::http::Response res;
    w->server->ServeHTTP(req, res);
    struct Done {
      WebKitURISchemeRequest* request;
      base::http::Response res;
    };
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Done*>(p);
          Finish(d->request, std::move(d->res));
          delete d;
          return G_SOURCE_REMOVE;
        },
        new Done{request, std::move(res)});
  }).detach();
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    base::Logf("window: showing {}", webkit_web_view_get_uri(view));
  }
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  base::Logf("window: cannot show {}: {}", uri, error ? error->message : "unknown failure");
  return FALSE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer user) {
  auto* w = static_cast<Window*>(user);
  if (!w->hooks.busy || !w->hooks.busy()) return FALSE;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", kBusyMessage);
  gtk_window_set_title(GTK_WINDOW(box), kBusyTitle);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return TRUE;  // keep the window open
}

}  // namespace

bool WindowAvailable() { return true; }

void QuitUI() {
  g_idle_add(
      [](gpointer) -> gboolean {
        for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
          if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_close(GTK_WINDOW(l->data));
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

base::Status RunUI(desktop::Server& server, const WindowHooks& hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return base::Fail("cannot open the display");
  g_set_application_name(kestrel::ProductTitle());
  auto* w = new Window{&server, hooks};

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, OnSchemeRequest, w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), kestrel::ProductTitle());
  gtk_window_set_default_size(GTK_WINDOW(w->window), 1280, 860);
  GdkGeometry geometry{};
  geometry.min_width = 980;
  geometry.min_height = 680;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  GdkRGBA background{12 / 255.0, 12 / 255.0, 13 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(w->window), view);

  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  InstallHooks(w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(OnDelete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kestrel://app/");
  gtk_widget_show_all(w->window);
  gtk_main();
  if (hooks.shutdown) hooks.shutdown();
  return {};
}

}  // namespace app
