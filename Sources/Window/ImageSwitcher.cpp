/*
 * Runs a slide show on two stacked labels. loadImagesFromFile reads a JSON list of picture names
 * found next to the config file. startAnimating shows the first picture and schedules a change.
 * Each changeImage advances the index, puts the current picture in the lower view and the next in
 * the upper one, and fades the upper view in. When the fade ends, finishFade moves that picture to
 * the lower view and makes the upper view transparent again. The pending change and the running
 * fade capture this object, so stopAnimating and the destructor cut them off.
 */
#include "Window/ImageSwitcher.h"

#include "Logger/Logger.h"
#include "platform/Bundle.h"
#include "platform/Json.h"
#include "platform/RunLoop.h"

#include <QGraphicsOpacityEffect>

#include <chrono>
#include <filesystem>

namespace {

std::chrono::milliseconds toMilliseconds(double seconds) {
    // Fractions of a millisecond are truncated, e.g. 2.5 s gives 2500 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

// The view's opacity, kept in a graphics effect; a view without one is fully opaque.
QGraphicsOpacityEffect* opacityEffect(QLabel* view) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect())) {
        return effect;
    }
    // Parented to the view, so the effect goes away with it.
    auto* effect = new QGraphicsOpacityEffect(view);
    effect->setOpacity(1.0);
    view->setGraphicsEffect(effect);
    return effect;
}

}  // namespace

// The labels are not owned; either may be null, and setImage then skips it.
ImageSwitcher::ImageSwitcher(std::array<QLabel*, 2> imageViews) : _imageViews{imageViews[0], imageViews[1]} {}

ImageSwitcher::~ImageSwitcher() {
    // The pending change's callback captures this, so it is invalidated first.
    stopAnimating();
    if (_fade) {
        // The fade's completion refers to this object.
        _fade->disconnect();
        _fade->stop();
    }
}

void ImageSwitcher::loadImagesFromFile(const std::string& relativePath) {
    platform::assertMainThread();
    const std::filesystem::path configPath = platform::Bundle::mainBundle().resourcePath() / relativePath;
    std::vector<QPixmap> images;
    const auto document = platform::json::Value::parseFile(configPath);
    const auto names = document ? document->member("images") : std::nullopt;
    // A missing file or a missing "images" array empties the show rather than keeping older
    // pictures.
    if (!names || !names->isArray()) {
        Logger::shared().logError("Cannot read the list of pictures from %@", configPath);
        _images = std::move(images);
        return;
    }
    for (const platform::json::Value& name : names->elements()) {
        const auto fileName = name.asString();
        // Names are relative to the config file's directory; a name that is not a string is
        // skipped at the check below.
        const std::filesystem::path picture = configPath.parent_path() / fileName.value_or("");
        QPixmap image;
        if (!fileName || !image.load(QString::fromStdString(picture.string()))) {
            Logger::shared().logError("Cannot load the picture %@; it is left out of the slide show", picture);
            continue;
        }
        images.push_back(std::move(image));
    }
    // Pictures keep their JSON order, minus those that failed to load.
    _images = std::move(images);
}

void ImageSwitcher::startAnimating() {
    platform::assertMainThread();
    stopAnimating();
    setImage(0, _images.empty() ? nullptr : &_images[0]);
    // -1 makes the first change land on index 0, which the lower view already shows, and fade in
    // index 1.
    _currentIndex = -1;
    // With fewer than two pictures there is nothing to switch, so no change is scheduled.
    if (_images.size() < 2) {
        return;
    }
    scheduleChange();
}

void ImageSwitcher::stopAnimating() {
    if (_pendingChange) {
        _pendingChange->invalidate();
        _pendingChange.reset();
    }
}

void ImageSwitcher::scheduleChange() {
    // Each change schedules the next, so the interval runs from one change to the next.
    _pendingChange = platform::Timer::scheduled(toMilliseconds(_switchDuration), false,
                                                [this](platform::Timer&) { changeImage(); });
}

void ImageSwitcher::changeImage() {
    platform::assertMainThread();
    const auto count = static_cast<std::uint64_t>(_images.size());
    if (count == 0) {
        return;
    }
    // The unsigned pattern turns -1 into 0.
    _currentIndex = static_cast<std::int64_t>((static_cast<std::uint64_t>(_currentIndex) + 1) % count);
    const std::size_t next = static_cast<std::size_t>((static_cast<std::uint64_t>(_currentIndex) + 1) % count);
    setImage(0, &_images[static_cast<std::size_t>(_currentIndex)]);
    setImage(1, &_images[next]);

    // Without an upper view there is no fade; the lower view still changes each interval.
    if (QLabel* upper = _imageViews[1]) {
        if (_fade) {
            // The old fade's completion would call finishFade with an outdated index, so it is
            // disconnected first.
            _fade->disconnect();
            _fade->stop();
        }
        auto* effect = opacityEffect(upper);
        auto* fade = new QPropertyAnimation(effect, "opacity", effect);
        fade->setDuration(static_cast<int>(toMilliseconds(_fadeDuration).count()));
        // Starting from the current opacity lets an interrupted fade continue without a jump.
        fade->setStartValue(effect->opacity());
        fade->setEndValue(1.0);
        QObject::connect(fade, &QPropertyAnimation::finished, fade, [this, next] { finishFade(next); });
        _fade = fade;
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // The next change is timed from the start of the fade, so a fade longer than the interval is
    // cut short.
    scheduleChange();
}

void ImageSwitcher::finishFade(std::size_t next) {
    // The lower view takes the picture that was just faded in, so making the upper view
    // transparent causes no visible jump.
    setImage(0, &_images[next]);
    if (QLabel* upper = _imageViews[1]) {
        opacityEffect(upper)->setOpacity(0.0);
    }
}

void ImageSwitcher::setImage(std::size_t view, const QPixmap* image) {
    QLabel* label = _imageViews[view];
    if (label == nullptr) {
        return;
    }
    // A null picture clears the label; startAnimating passes one when the list is empty.
    if (image == nullptr) {
        label->clear();
    } else {
        label->setPixmap(*image);
    }
}
