// The proofreading client's one OpenGL view: around the current position it shows the close-up
// cube as a maximum-intensity projection together with the visible part of the reconstruction,
// the candidate path, the current and target marks and the selected nodes. The window feeds it
// through the setters below and reads back the position a click picked and the nodes a rubber
// band selected. Everything that touches OpenGL lives in the private part (canvas-priv.hh).
#pragma once

#include "proofread/work/position.hh"
#include "vorn/catalog.hh"
#include "vorn/cube.hh"
#include "vorn/edge-model.hh"
#include "vorn/node-attr.hh"

#include <QOpenGLWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

class QScreen;

namespace vorn::proofread {

// The change bits that the setters set and apply_changes acts on.
namespace change {
inline constexpr std::uint32_t geometry = 0x1;
inline constexpr std::uint32_t cube = 0x2;
inline constexpr std::uint32_t xfunc = 0x4;
inline constexpr std::uint32_t model = 0x8;
inline constexpr std::uint32_t model_changed = 0x10;
inline constexpr std::uint32_t current = 0x20;
inline constexpr std::uint32_t target = 0x40;
inline constexpr std::uint32_t path = 0x100;
inline constexpr std::uint32_t scale_factor = 0x200;
inline constexpr std::uint32_t slice_mode = 0x400;
inline constexpr std::uint32_t slice_pars = 0x800;
inline constexpr std::uint32_t radius = 0x1000;
inline constexpr std::uint32_t direction = 0x2000;
inline constexpr std::uint32_t data_only = 0x4000;
inline constexpr std::uint32_t screen = 0x8000;
inline constexpr std::uint32_t slice_position = 0x10000;
inline constexpr std::uint32_t selection = 0x20000;
inline constexpr std::uint32_t overlay = 0x40000;
} // namespace change

class Canvas : public QOpenGLWidget {
    Q_OBJECT
public:
    struct PRIV;

    explicit Canvas(QWidget* parent = nullptr);
    ~Canvas() override;

    // Setters of the window. Each stores its value, marks its change bit and applies the
    // changes (set_path leaves applying to the caller).
    void set_model(edge_model* model);
    void set_closeup_info(const cube_info& geometry);
    void set_closeup_xfunc(double low, double high);
    void set_closeup_cube(cube&& c, std::array<std::uint32_t, 3> offset);
    void set_current(const Position& p);
    void set_target(const Position& p);
    // A path of one point is no path; an empty path over an empty one changes nothing.
    void set_path(std::vector<node_attr>&& path);
    void set_selection(std::vector<SelectedNode>&& selection);
    void clear_selection();
    // The model was published again: the edges whose geometry changed lose their cached vertex
    // arrays, so that the next paint uploads them again.
    void set_changed_edges(const std::vector<edge_model::edge_id>& edges);
    void set_scale_factor(int factor);
    void set_slice_mode(bool on);
    void set_slice_pars(std::uint32_t shown, std::uint32_t total);
    void set_radius(double radius);
    void set_data_only(bool on);
    void apply_changes();

    const Position& pick_position() const noexcept { return _pick; }
    const std::vector<SelectedNode>& selection() const noexcept { return _selection; }

    // State as the canvas holds it.
    edge_model* model() const noexcept { return _model; }
    const Position& current() const noexcept { return _current; }
    const Position& target() const noexcept { return _target; }
    const std::vector<node_attr>& path() const noexcept { return _path; }
    double radius() const noexcept { return _radius; }
    const std::array<double, 3>& up() const noexcept { return _up; }
    const std::array<double, 3>& eye() const noexcept { return _eye; }
    int scale_factor() const noexcept { return _scale_factor; }
    bool slice_mode() const noexcept { return _slice_mode; }
    std::uint32_t shown_slices() const noexcept { return _shown_slices; }
    std::uint32_t total_slices() const noexcept { return _total_slices; }
    bool data_only() const noexcept { return _data_only; }
    std::uint32_t pending_changes() const noexcept { return _changes0; }
    // How often apply_changes asked for a repaint.
    int repaint_requests() const noexcept { return _repaints; }
    // The text of a failed GL initialisation (empty after success), for the window's detail.
    const std::string& init_error() const noexcept { return _init_error; }
    PRIV& priv() noexcept { return *_priv; }

signals:
    void pick_changed();
    void selection_changed();
    void ready(std::error_code error);

public slots:
    void handle_screen_changed(QScreen* screen);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    friend struct PRIV;

    void free_gl();

    std::unique_ptr<PRIV> _priv;
    cube_info _geometry;
    cube _cube;
    std::array<double, 2> _xfunc{0, 1};
    std::array<std::uint32_t, 3> _cube_offset{};
    edge_model* _model{};
    Position _current{};
    Position _target{};
    Position _pick{};
    std::vector<node_attr> _path;
    std::vector<SelectedNode> _selection;
    int _scale_factor{};
    bool _slice_mode{};
    std::uint32_t _shown_slices{480};
    std::uint32_t _total_slices{480};
    double _radius{100};
    std::array<double, 3> _up{0, -1, 0};
    std::array<double, 3> _eye{0, 0, -1};
    bool _data_only{};
    std::uint32_t _changes0{};
    int _repaints{};
    std::string _init_error;
};

} // namespace vorn::proofread
