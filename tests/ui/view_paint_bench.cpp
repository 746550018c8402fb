// How long the window takes to paint its viewport with a 4000 x 3000 picture at several zooms
// (the viewport and Pic painted into an image, as a repaint paints them into the window's backing
// store), and to change the zoom (the one scaling of the shown picture that a zoom change costs).
// Run by hand: build/tests/view_paint_bench (headless), or under xvfb-run with QT_QPA_PLATFORM=xcb.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include "ui/frm_test.h"
#include "ui/view_controller.h"
#include "ui/view_geometry.h"

namespace {

// Counts the paint events a widget receives, so a figure is known to include the painting.
struct PaintCounter : QObject {
  std::int64_t paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

struct Window {
  PaintCounter counter;
  QTemporaryDir dir;
  std::unique_ptr<ui::FrmTest> form;
  ui::PictureView* view = nullptr;

  Window() {
    QImage image(4000, 3000, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y) {
      uchar* row = image.scanLine(y);
      for (int x = 0; x < image.width(); ++x) {
        row[3 * x] = static_cast<uchar>(x * 7 + y);
        row[3 * x + 1] = static_cast<uchar>(x + y * 5);
        row[3 * x + 2] = static_cast<uchar>(x * y);
      }
    }
    const QString path = dir.filePath(QStringLiteral("photo.bmp"));
    if (!image.save(path, "BMP")) std::abort();
    ui::FrmTestServices services;
    services.ShowOpenDialog = [path](QWidget*, const QString&, const QString&, const QString&) {
      return path;
    };
    services.ShowError = [](QWidget*, const QString&, const QString& text) {
      qFatal("%s", qPrintable(text));
    };
    form = std::make_unique<ui::FrmTest>(services);
    form->show();
    form->CmdOpen->click();
    view = form->findChild<ui::PictureView*>();
    form->Pic->installEventFilter(&counter);
    if (!QTest::qWaitForWindowExposed(form.get())) qFatal("the window was never exposed");
  }

  // Paints the viewport with everything in it, as a repaint of the window does, into `target`.
  void Paint() { form->Container->render(&target); }
  QImage target{1087, 545, QImage::Format_ARGB32_Premultiplied};

  QPointF Centre() const {
    return {form->Container->ScaleWidth() / 2, form->Container->ScaleHeight() / 2};
  }
  double Fit() const {
    return ui::view::FitZoom({4000, 3000},
                             {form->Container->ScaleWidth(), form->Container->ScaleHeight()});
  }
};

Window& TheWindow() {
  static Window window;
  return window;
}

// Zooms in per mille of 1:1; 0 is the fit view.
double ZoomOf(const benchmark::State& state) {
  return state.range(0) == 0 ? TheWindow().Fit() : state.range(0) / 1000.0;
}

// A repaint of the viewport at a zoom, the scaled copy already made.
void BM_Repaint(benchmark::State& state) {
  Window& w = TheWindow();
  w.view->ZoomTo(ZoomOf(state), w.Centre());
  w.Paint();
  const auto scalings = w.form->Pic->Scalings();
  const auto paints = w.counter.paints;
  for (auto _ : state) w.Paint();
  state.counters["scalings"] = static_cast<double>(w.form->Pic->Scalings() - scalings);
  state.counters["paints/iter"] =
      static_cast<double>(w.counter.paints - paints) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Repaint)->Arg(0)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// A zoom change and the repaint that follows it: the shown picture is scaled once.
void BM_ZoomChange(benchmark::State& state) {
  Window& w = TheWindow();
  const double zoom = ZoomOf(state);
  const double other = zoom * 1.25 <= 4 ? zoom * 1.25 : zoom / 1.25;
  bool flip = false;
  for (auto _ : state) {
    w.view->ZoomTo(flip ? other : zoom, w.Centre());
    w.Paint();
    flip = !flip;
  }
}
BENCHMARK(BM_ZoomChange)->Arg(0)->Arg(500)->Arg(800)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// One step of a drag at a zoom and its repaint: mostly a copy, now and then a new part scaled.
void BM_DragStep(benchmark::State& state) {
  Window& w = TheWindow();
  w.view->ZoomTo(ZoomOf(state), w.Centre());
  const float minLeft = w.form->Container->ScaleWidth() - w.form->Pic->ScaleWidth();
  float step = -16;
  for (auto _ : state) {
    float left = w.form->Pic->Left() + step;
    if (left > 0 || left < minLeft) {
      step = -step;
      left = w.form->Pic->Left() + step;
    }
    w.form->Pic->SetLeft(left);
    w.Paint();
  }
}
BENCHMARK(BM_DragStep)->Arg(500)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
