#pragma once

#include <QBasicTimer>
#include <QByteArray>
#include <QImage>
#include <QWidget>
#include <memory>

class QImageReader;
class QBuffer;
class QPainter;

/// A picture control that shows a GIF from the program's resources at its natural size and can
/// animate it.
///
/// Threads: user-interface thread only. The animation is a timer of the control rather than a
/// thread that sends each frame to the window: frames are then decoded and drawn on the thread
/// that owns the widget, and stopping never has to wait, so the 1000 ms bound on stopping holds
/// trivially. The delay rule is unchanged: the first frame's delay in hundredths of a second
/// times ten, at least 100 ms, before the first frame and between frames.
class CImageStatic : public QWidget {
    Q_OBJECT
public:
    /// The shortest time a frame is shown.
    static constexpr int kMinimumDelayMs = 100;

    explicit CImageStatic(QWidget* parent = nullptr);
    ~CImageStatic() override;
    CImageStatic(const CImageStatic&) = delete;
    CImageStatic& operator=(const CImageStatic&) = delete;

    /// Loads GIF picture `id`. A number with no picture leaves the old picture in place and
    /// returns false; a picture that does not decode leaves the control without one.
    bool LoadGif(unsigned id);
    /// The same from the bytes of a GIF file.
    bool LoadGifData(const QByteArray& data);

    /// Starts the animation if a picture is loaded, none runs, and it has two frames or more.
    void StartAnimation();
    /// Stops the animation and redraws; the frame last shown stays.
    void StopAnimation();

    bool IsAnimating() const { return m_bAnimating; }
    bool HasImage() const { return !m_image.isNull(); }
    int FrameCount() const { return m_nFrames; }
    /// The time each frame is shown while animating, after the delay rule.
    int FrameDelayMs() const;
    /// The frame on show (0 until the animation shows another).
    int CurrentFrame() const { return m_nFrame; }
    const QImage& Image() const { return m_image; }

    /// Draws the picture with its top-left corner at `topLeft`, at its natural size; the page
    /// base uses this for its background picture.
    void Draw(QPainter& painter, const QPoint& topLeft) const;

    QSize sizeHint() const override;

signals:
    /// Emitted after each animation step has been drawn.
    void FrameShown(int frame);

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    bool ReadNextFrame();

    /// The GIF file as loaded; every animation step decodes its frame from these bytes anew.
    QByteArray m_data;
    std::unique_ptr<QBuffer> m_buffer;
    std::unique_ptr<QImageReader> m_reader;
    QImage m_image;
    int m_nFrames = 0;
    int m_nDelayCs = 0;
    int m_nFrame = 0;
    int m_nNextFrame = 0;
    bool m_bAnimating = false;
    QBasicTimer m_timer;
};
