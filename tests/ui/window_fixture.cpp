/*
 * WindowTest gives each test a fresh, shown FrmTest whose services are scripted by the fixture's
 * fields. The open and save dialogs pop queued answers and count their calls, the error reporter
 * records every error, and the unsaved-result question returns unsavedAnswer. The helpers click
 * the window's buttons and read pixel bytes from the image buffer and from Pic's surface.
 * ImportedAndEnhanced computes reference bytes in a separate Cimage.
 */
#include "window_fixture.h"

#include <QCoreApplication>

#include "image/cimage.h"
#include "platform/drawing.h"

namespace testing_ui {

void WindowTest::SetUp() {
  form = std::make_unique<ui::FrmTest>(Services());
  form->show();
}

void WindowTest::TearDown() {
  form.reset();
  // Objects queued with deleteLater are deleted now, so nothing from this window survives into the
  // next test.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

ui::FrmTestServices WindowTest::Services() {
  ui::FrmTestServices services;
  // The lambdas capture this, so they write into the fixture that created the window.
  services.ShowOpenDialog = [this](QWidget* owner, const QString& filter, const QString& title,
                                   const QString& initDir) {
    dialogCalls.push_back({owner, filter, title, initDir});
    if (beforeAnswer) beforeAnswer();
    // An empty queue answers with an empty string, which stands for a cancel.
    if (dialogAnswers.empty()) return QString();
    QString answer = dialogAnswers.front();
    dialogAnswers.pop_front();
    return answer;
  };
  services.ShowError = [this](QWidget*, const QString& title, const QString& text) {
    errors.push_back({title, text});
  };
  services.ShowSaveDialog = [this](QWidget*, const QString&) -> std::optional<ui::SaveTarget> {
    ++saveDialogs;
    if (saveAnswers.empty()) return std::nullopt;
    std::optional<ui::SaveTarget> answer;
    // The answer is swapped out of the queue before its slot is popped.
    answer.swap(saveAnswers.front());
    saveAnswers.pop_front();
    return answer;
  };
  services.AskSaveResult = [this](QWidget*) {
    ++unsavedQuestions;
    return unsavedAnswer;
  };
  return services;
}

void WindowTest::Enhance(int iterations) {
  form->Iter->SetValue(static_cast<std::int16_t>(iterations));
  form->CmdMSRCR->click();
}

void WindowTest::Open(const QString& answer) {
  dialogAnswers.push_back(answer);
  form->CmdOpen->click();
}

std::vector<std::uint8_t> WindowTest::BufferBytes() const {
  const auto bytes = form->Image()->PixelBytes();
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> WindowTest::SurfaceBytes() const {
  const auto surface = platform::SelectedSurface(form->Pic->hDC());
  // With no surface selected into Pic's device context the result is empty.
  if (!surface) return {};
  const std::uint8_t* first = surface->bits;
  // Takes stride times height bytes, so any padding at the end of each row is included.
  return {first, first + static_cast<std::size_t>(surface->stride) * surface->height};
}

std::vector<std::uint8_t> ImportedAndEnhanced(const platform::StdPicture& picture,
                                              const std::vector<int>& iterations) {
  retinex::Cimage image;
  image.LoadPictureFromStdPicture(&picture);
  // The counts are applied one after another on the same image, e.g. {8, 16} enhances with 8 and
  // then with 16.
  for (int n : iterations) image.Frankle_Mccann_Retinex(n);
  const auto bytes = image.PixelBytes();
  return {bytes.begin(), bytes.end()};
}

}  // namespace testing_ui
