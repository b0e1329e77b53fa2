#include "controls/image_static.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QTimerEvent>

#include "res/resource_path.h"

// The widget fills no background of its own, so transparent pixels show what the parent
// painted.
CImageStatic::CImageStatic(QWidget* parent) : QWidget(parent) {}

CImageStatic::~CImageStatic() { m_timer.stop(); }

bool CImageStatic::LoadGif(unsigned id) {
    QFile file(Vireo::Res::GifPath(id));
    if (!file.open(QIODevice::ReadOnly)) return false;
    return LoadGifData(file.readAll());
}

bool CImageStatic::LoadGifData(const QByteArray& data) {
    // A running animation would go on decoding the old bytes; stop it rather than trust every
    // caller to.
    if (m_bAnimating) StopAnimation();
    m_data = data;
    m_reader.reset();
    m_buffer.reset();
    m_image = QImage();
    m_nFrames = 0;
    m_nDelayCs = 0;
    m_nFrame = 0;

    QBuffer probe(&m_data);
    probe.open(QIODevice::ReadOnly);
    QImageReader reader(&probe, "gif");
    QImage first;
    if (!reader.read(&first) || first.isNull()) {
        m_data.clear();
        update();
        return false;
    }
    m_image = first;
    // The reader gives the delay after the frame just read in milliseconds; the file holds it
    // in hundredths of a second.
    m_nDelayCs = reader.nextImageDelay() / 10;
    m_nFrames = reader.imageCount();
    if (m_nFrames <= 0) {
        // Some readers cannot count without reading; count the frames that decode.
        int count = 1;
        QImage next;
        while (reader.read(&next)) ++count;
        m_nFrames = count;
    }
    updateGeometry();
    update();
    return true;
}

int CImageStatic::FrameDelayMs() const {
    const int delay = m_nDelayCs * 10;
    return delay < kMinimumDelayMs ? kMinimumDelayMs : delay;
}

void CImageStatic::StartAnimation() {
    if (!HasImage() || m_bAnimating || m_nFrames < 2) return;
    m_bAnimating = true;
    m_nNextFrame = 0;
    m_timer.start(FrameDelayMs(), Qt::PreciseTimer, this);
}

void CImageStatic::StopAnimation() {
    if (!HasImage()) return;
    m_bAnimating = false;
    m_timer.stop();
    m_reader.reset();
    m_buffer.reset();
    repaint();
}

bool CImageStatic::ReadNextFrame() {
    if (m_nNextFrame == 0 || !m_reader) {
        m_reader.reset();
        m_buffer = std::make_unique<QBuffer>(&m_data);
        m_buffer->open(QIODevice::ReadOnly);
        m_reader = std::make_unique<QImageReader>(m_buffer.get(), "gif");
        m_nNextFrame = 0;
    }
    QImage frame;
    if (!m_reader->read(&frame) || frame.isNull()) return false;
    m_image = frame;
    m_nFrame = m_nNextFrame;
    m_nNextFrame = m_nNextFrame + 1 >= m_nFrames ? 0 : m_nNextFrame + 1;
    return true;
}

void CImageStatic::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    if (!m_bAnimating) return;
    if (!ReadNextFrame()) {
        // A frame that does not decode ends the animation, as a failure inside the animation
        // loop did; the last good frame stays on show.
        m_bAnimating = false;
        m_timer.stop();
        return;
    }
    repaint();
    emit FrameShown(m_nFrame);
}

void CImageStatic::Draw(QPainter& painter, const QPoint& topLeft) const {
    if (m_image.isNull()) return;
    painter.drawImage(topLeft, m_image);
}

QSize CImageStatic::sizeHint() const { return m_image.isNull() ? QSize(0, 0) : m_image.size(); }

void CImageStatic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Draw(painter, QPoint(0, 0));
}
