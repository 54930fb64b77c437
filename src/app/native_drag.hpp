#pragma once
// Files dragged onto the main window from outside the program. The page's own drop events
// carry File objects without paths; the native view's drag signals carry the
// text/uri-list of the files. Drags from outside that offer such a list are taken here,
// before the view's own handlers, and handed on with the list; drags inside the page are
// left to the view.
#include <string_view>

#include <webkit2/webkit2.h>

namespace tavik::app {

class NativeDrag {
public:
    // Who hears of the drag, on the GUI thread.
    class Listener {
    public:
        virtual void drag_entered(std::string_view uri_list) = 0;
        virtual void drag_moved(double x, double y) = 0;
        virtual void drag_left() = 0;
        virtual void dropped(std::string_view uri_list) = 0;

    protected:
        ~Listener() = default;
    };

    explicit NativeDrag(Listener& listener) : listener_(listener) {}
    NativeDrag(const NativeDrag&) = delete;
    NativeDrag& operator=(const NativeDrag&) = delete;

    // Takes the drag signals of `web`. This object must outlive the view.
    void attach(WebKitWebView* web);

private:
    static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
    static void on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
    static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
    static void on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint info,
                        guint time, gpointer self);

    Listener& listener_;
    bool ours_ = false;      // the drag in progress offers files from outside
    bool entered_ = false;   // its list has been asked for since it entered
    bool dropping_ = false;  // it ended in a drop, whose list is on its way
};

}  // namespace tavik::app
