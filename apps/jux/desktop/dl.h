// Libraries that only a few commands need, opened when such a command first runs rather than
// when jux starts: the accessibility library (AT-SPI, with libdbus and its own dependencies) and
// cairo with Pango for the label. Linking them would cost every run of jux, `jux version` and
// the frequent window listing included, the loading of some thirty more shared libraries.
//
// Each table holds the functions its commands call, under their own names; the headers give the
// types. Not thread-safe on first use; jux's commands run on one thread.
#pragma once

#include <atspi/atspi.h>
#include <cairo-xcb.h>
#include <pango/pangocairo.h>

#include <string>

namespace ruvo::jux::desktop::dl {

// clang-format off
#define JUX_ATSPI_FUNCTIONS(X) \
  X(atspi_init) \
  X(atspi_set_timeout) \
  X(atspi_get_desktop) \
  X(atspi_accessible_get_attributes) \
  X(atspi_accessible_get_child_at_index) \
  X(atspi_accessible_get_child_count) \
  X(atspi_accessible_get_component_iface) \
  X(atspi_accessible_get_document_iface) \
  X(atspi_accessible_get_hyperlink) \
  X(atspi_accessible_get_hypertext_iface) \
  X(atspi_accessible_get_name) \
  X(atspi_accessible_get_process_id) \
  X(atspi_accessible_get_role) \
  X(atspi_accessible_get_state_set) \
  X(atspi_accessible_get_text_iface) \
  X(atspi_component_get_extents) \
  X(atspi_document_get_document_attribute_value) \
  X(atspi_hyperlink_get_object) \
  X(atspi_hyperlink_get_start_index) \
  X(atspi_hyperlink_get_uri) \
  X(atspi_hypertext_get_link) \
  X(atspi_hypertext_get_n_links) \
  X(atspi_state_set_contains) \
  X(atspi_text_get_character_count) \
  X(atspi_text_get_text)

#define JUX_CAIRO_FUNCTIONS(X) \
  X(cairo_create) \
  X(cairo_destroy) \
  X(cairo_image_surface_create) \
  X(cairo_move_to) \
  X(cairo_paint) \
  X(cairo_set_source_rgb) \
  X(cairo_surface_destroy) \
  X(cairo_surface_flush) \
  X(cairo_xcb_surface_create)

#define JUX_PANGO_FUNCTIONS(X) \
  X(pango_font_description_free) \
  X(pango_font_description_from_string) \
  X(pango_font_description_set_absolute_size) \
  X(pango_font_description_set_weight) \
  X(pango_layout_get_pixel_size) \
  X(pango_layout_set_alignment) \
  X(pango_layout_set_font_description) \
  X(pango_layout_set_text) \
  X(pango_layout_set_width) \
  X(pango_layout_set_wrap)

#define JUX_PANGOCAIRO_FUNCTIONS(X) \
  X(pango_cairo_create_layout) \
  X(pango_cairo_show_layout)

// clang-format on

#define JUX_DL_FIELD(name) decltype(&::name) name = nullptr;

struct Atspi {
  JUX_ATSPI_FUNCTIONS(JUX_DL_FIELD)
};

struct Draw {
  JUX_CAIRO_FUNCTIONS(JUX_DL_FIELD)
  JUX_PANGO_FUNCTIONS(JUX_DL_FIELD)
  JUX_PANGOCAIRO_FUNCTIONS(JUX_DL_FIELD)
};

#undef JUX_DL_FIELD

// The table, loaded on first call; null with `*error` set ("the accessibility library is not
// installed: ...") when a library or one of its functions is missing.
const Atspi* LoadAtspi(std::string* error);
const Draw* LoadDraw(std::string* error);

}  // namespace ruvo::jux::desktop::dl
