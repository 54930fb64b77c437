/*
 * Turns GTK's drag signals on the web view into listener calls, for drags that start outside the
 * program and offer a text/uri-list. The list is requested twice, on the first motion and again on
 * the drop, and both replies arrive in `on_data`, which tells them apart by `dropping_`. The three
 * flags carry the state of the drag from one signal to the next.
 */
#include "app/native_drag.hpp"

#include <cstddef>
#include <string>

#include <wx/app.h>

namespace tavik::app {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;  // started inside the program
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    }
    return false;
}

}  // namespace

void NativeDrag::attach(WebKitWebView* web) {
    GtkWidget* w = GTK_WIDGET(web);
    g_signal_connect(w, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(w, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(w, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(w, "drag-data-received", G_CALLBACK(on_data), this);
}

gboolean NativeDrag::on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
    auto& d = *static_cast<NativeDrag*>(self);
    // FALSE leaves the drag to the view's own handling.
    if (!offers_files(context)) return FALSE;
    d.ours_ = true;
    // Motion repeats while the pointer moves, so the list is requested once per entry.
    if (!d.entered_) {
        d.entered_ = true;
        d.dropping_ = false;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    d.listener_.drag_moved(x, y);
    return TRUE;
}

void NativeDrag::on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto& d = *static_cast<NativeDrag*>(self);
    if (!d.ours_) return;
    d.entered_ = false;
    // A drop is announced by a leave first; whether it was one is known only after it.
    wxTheApp->CallAfter([&d] {
        if (!d.dropping_) d.listener_.drag_left();
    });
}

gboolean NativeDrag::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self) {
    auto& d = *static_cast<NativeDrag*>(self);
    if (!d.ours_) return FALSE;
    // Set before the request, so that `on_data` takes the reply as the drop's list.
    d.dropping_ = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void NativeDrag::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                         guint time, gpointer self) {
    auto& d = *static_cast<NativeDrag*>(self);
    if (!d.ours_) return;
    // Keeps the view's own handler from also taking data that was requested here.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::string list;
    // A failed or empty reply leaves `list` empty, and the listener is still called.
    if (data != nullptr && gtk_selection_data_get_length(data) > 0) {
        const guchar* raw = gtk_selection_data_get_data(data);
        list.assign(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(gtk_selection_data_get_length(data)));
    }
    if (d.dropping_) {
        // Reports success without asking the source to delete its data, matching the copy action
        // given in `on_motion`.
        gtk_drag_finish(context, TRUE, FALSE, time);
        d.ours_ = d.entered_ = d.dropping_ = false;
        d.listener_.dropped(list);
    } else {
        d.listener_.drag_entered(list);
    }
}

}  // namespace tavik::app
