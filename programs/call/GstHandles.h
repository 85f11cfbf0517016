#pragma once
// Owning handles of the GStreamer and GLib objects the call host holds: one deleter and alias
// each, so that every reference taken is dropped on every path. Plain values; any thread.

#include <gst/gst.h>

#include <memory>

namespace scm::call {

struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
struct GstCapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps) gst_caps_unref(caps);
  }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};

using ElementRef = std::unique_ptr<GstElement, GstObjectUnref>;
using PadRef = std::unique_ptr<GstPad, GstObjectUnref>;
using ObjectRef = std::unique_ptr<GObject, GObjectUnref>;
using CapsRef = std::unique_ptr<GstCaps, GstCapsUnref>;
using GCharRef = std::unique_ptr<gchar, GFree>;
using GErrorRef = std::unique_ptr<GError, GErrorFree>;

}  // namespace scm::call
