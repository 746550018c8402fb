#pragma once
// Reads the screen's density at start-up and hands it to the drawing layer as twips per pixel.

namespace forms {

// Sets the drawing layer's horizontal and vertical twips per pixel (1440 / logical dots per inch)
// from the primary screen. Without a screen, or with a density that is not positive, the current
// values stay. Needs a QGuiApplication.
void AdoptScreenTwipsPerPixel();

}  // namespace forms
