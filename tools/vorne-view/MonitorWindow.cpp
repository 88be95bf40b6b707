/*
 * Shows the monitor feed in an SDL window and turns keys and clicks into choices, quality requests
 * and quitting. The window lives on the calling thread while the network function runs on a second
 * one; the two meet in the MonitorFeed, whose wake callback posts an SDL event to end the wait
 * early. Each turn of run() drains the events, takes one snapshot, compares it with the last one
 * in update(), and redraws only if something marked the window dirty. open() has to succeed before
 * run(), and the network thread must be joined before the Window is destroyed.
 */
#include "MonitorWindow.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <unordered_map>

namespace vorne::view {

// Asks fontconfig for a sans-serif face for simplified Chinese and returns its path and face
// index, or nothing with a reason in error. The error pointer may be null here.
std::optional<FontFile> findChineseFont(std::string* error) {
  if (!FcInit()) {
    if (error) *error = "fontconfig cannot start";
    return std::nullopt;
  }
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
  // Both substitutions have to run before the match: they fill the pattern with the configured
  // rules and the defaults that FcFontMatch expects.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  std::optional<FontFile> font;
  if (match) {
    FcCharSet* characters = nullptr;
    FcChar8* file = nullptr;
    int index = 0;
    // fontconfig answers with its best guess even when nothing has the glyphs: check the
    // host's own words ("监看", "正在").
    const bool covers = FcPatternGetCharSet(match, FC_CHARSET, 0, &characters) == FcResultMatch &&
                        FcCharSetHasChar(characters, 0x76D1) &&
                        FcCharSetHasChar(characters, 0x770B) &&
                        FcCharSetHasChar(characters, 0x6B63);
    if (covers && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      // One font file can hold several faces; the index says which one matched. If the pattern has
      // none, index stays 0, the first face.
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      // file points into match, so the path is copied into the FontFile before match is destroyed
      // below.
      font = FontFile{reinterpret_cast<const char*>(file), index};
    }
    FcPatternDestroy(match);
  }
  FcFini();  // the font is opened by path; fontconfig's caches are not needed again
  if (!font && error)
    *error = "no font with Chinese glyphs; install fonts-wqy-microhei or fonts-noto-cjk";
  return font;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// True while a wake event is on its way. It keeps a burst of feed changes down to one event in the
// SDL queue.
std::atomic<bool> wakePending{false};
// At namespace scope because the wake callback captures nothing; the number is assigned by
// SDL_RegisterEvents() in open().
Uint32 wakeEvent = 0;

double secondsSince(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

// One rendered line of text, kept between frames. The texture stays null and the sizes 0 when
// rendering failed; used marks the lines drawn in the current frame.
struct Text {
  SDL_Texture* texture = nullptr;
  int width = 0, height = 0;
  bool used = false;
};

class Window {
 public:
  Window(const WindowOptions& options, MonitorFeed& feed, std::ostream& out)
      : options_(options), feed_(feed), out_(out), overlay_(options.figures) {}

  // Also runs after open() gave up half way, hence the checks. The order matters: textures go
  // before the renderer that owns them, the renderer before its window, fonts before TTF_Quit(),
  // and SDL itself last.
  ~Window() {
    for (auto& [key, text] : texts_) SDL_DestroyTexture(text.texture);
    if (picture_) SDL_DestroyTexture(picture_);
    if (noteFont_) TTF_CloseFont(noteFont_);
    if (smallFont_) TTF_CloseFont(smallFont_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    if (ttfStarted_) TTF_Quit();
    SDL_Quit();
  }

  // Builds everything run() needs, in order of dependence: font file, SDL, window, renderer,
  // scale, fonts, full screen, and the wake callback at the end. On false, the destructor releases
  // whatever was already made.
  bool open(std::string* error) {
    const auto font = findChineseFont(error);
    if (!font) return false;
    // SDL reads this hint when a texture is created, so it is set before there are any.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    // The stream is video: keep the screen awake, as a player does.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "0");
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
      return fail(error, std::string("cannot open a window: ") + SDL_GetError());
    if (TTF_Init() != 0) return fail(error, "cannot start SDL_ttf");
    ttfStarted_ = true;
    const int screens = SDL_GetNumVideoDisplays();
    // Screens count from 0: with two screens, 0 and 1 pass and 2 is refused.
    if (options_.screen >= screens) {
      *error = "there is no screen " + std::to_string(options_.screen) +
               " (screens: " + std::to_string(screens) + ")";
      return false;
    }
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    // The macro packs the display number into the position, so the same value serves for x and y
    // and centres the window on that screen.
    const int position = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(options_.screen));
    window_ = SDL_CreateWindow(options_.title.c_str(), position, position, options_.width,
                               options_.height, flags);
    if (!window_) return fail(error, "cannot open a window");
    // Host pictures are BT.709, limited range; the renderer converts on the GPU if it can.
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709);
    renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (!renderer_) return fail(error, "cannot create a renderer");
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer_, &info);
    out_ << "renderer " << (info.name ? info.name : "?") << std::endl;
    SDL_SysWMinfo wm{};
    // SDL_GetWindowWMInfo() fails unless the caller has filled in the version it was built
    // against.
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(window_, &wm) && wm.subsystem == SDL_SYSWM_X11) {
      char id[32];
      std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(wm.info.x11.window));
      out_ << "window=" << id << std::endl;
    }
    // wm was zeroed, so if the query above failed the subsystem reads as unknown. Both calls here
    // then treat it as not X11: a window manager is assumed and no dpi is read.
    windowManager_ = hasWindowManager(wm);
    // Needs the renderer, whose output size gives the pixels per point, and has to come before the
    // fonts, which are opened at scaled sizes.
    scale_ = interfaceScale(desktopDpi(wm), pixelsPerPoint());
    out_ << "scale " << scale_ << std::endl;
    noteFont_ = TTF_OpenFontIndex(font->path.c_str(), scaled(26), font->index);
    smallFont_ = TTF_OpenFontIndex(font->path.c_str(), scaled(16), font->index);
    if (!noteFont_ || !smallFont_) return fail(error, "cannot open the font " + font->path);
    out_ << "font " << font->path << std::endl;
    // windowManager_ must be known by now, because applyFullscreen() chooses its method by it.
    if (options_.fullscreen) {
      fullscreen_ = true;
      applyFullscreen();
      out_ << "fullscreen on" << std::endl;
    }
    wakeEvent = SDL_RegisterEvents(1);
    feed_.wake = [] {
      // exchange() returns the old value: the first caller gets false and pushes the event, later
      // ones return until handle() has cleared the flag.
      if (wakePending.exchange(true)) return;
      SDL_Event event{};
      event.type = wakeEvent;
      SDL_PushEvent(&event);
    };
    return true;
  }

  // Runs until an event handler returns false or the feed says the session loop has ended. The
  // window is drawn from this thread only.
  void run() {
    lastRates_ = SteadyClock::now();
    bool running = true;
    dirty_ = true;
    while (running) {
      SDL_Event event;
      // The wait also ends without an event, so the feed is read at least this often. With the
      // overlay up it is shorter, which keeps the once-a-second figures close to their time.
      const int timeout = overlay_ ? 250 : 1000;
      if (SDL_WaitEventTimeout(&event, timeout)) {
        // Drains the whole queue before drawing, so a burst of input or resize events costs one
        // redraw. A quit request does not cut the draining short.
        do {
          if (!handle(event)) running = false;
        } while (SDL_PollEvent(&event));
      }
      // Taken after the events: handle() has cleared wakePending by then, so a change that comes
      // too late for this snapshot pushes a new wake event.
      auto snapshot = feed_.take();
      if (snapshot.ended) running = false;
      update(std::move(snapshot));
      if (secondsSince(lastRates_) >= 1.0) {
        // The counters come from the snapshot that update() has just stored, so this has to follow
        // it.
        updateRates();
        if (overlay_) dirty_ = true;
      }
      if (dirty_) render();
    }
  }

 private:
  bool fail(std::string* error, const std::string& what) {
    *error = what + ": " + SDL_GetError();
    return false;
  }

  // Returns false when the window should close and true for everything else, including events it
  // ignores.
  bool handle(const SDL_Event& event) {
    if (event.type == wakeEvent) {
      // Nothing is drawn for a wake event; its work is to end the wait so that run() takes a
      // snapshot.
      wakePending = false;
      return true;
    }
    switch (event.type) {
      case SDL_QUIT:
        return false;
      case SDL_WINDOWEVENT:
        // Resizing or uncovering the window arrives here, and both need the contents drawn again.
        dirty_ = true;
        return true;
      case SDL_MOUSEBUTTONDOWN:
        if (event.button.button != SDL_BUTTON_LEFT) return true;
        // While the picker is up a click goes to the rows alone, so a double click there does not
        // switch full screen.
        if (state_.phase == Phase::choosing) {
          pick(event.button.x, event.button.y);
        } else if (event.button.clicks == 2) {
          toggleFullscreen();
        }
        return true;
      case SDL_KEYDOWN:
        return key(event.key.keysym);
      default:
        return true;
    }
  }

  bool key(const SDL_Keysym& key) {
    // Picker keys are handled first and then fall into the switch below, so full screen, the
    // overlay and quitting keep working while the picker is up.
    if (state_.phase == Phase::choosing) {
      const int count = static_cast<int>(state_.choices.size());
      if (key.sym == SDLK_DOWN) selected_ = (selected_ + 1) % count;
      // Adding count before the modulo keeps the value from going negative: with 3 hosts, Up from
      // row 0 gives (0 + 3 - 1) % 3 = 2, the last row.
      if (key.sym == SDLK_UP) selected_ = (selected_ + count - 1) % count;
      if (key.sym == SDLK_RETURN || key.sym == SDLK_KP_ENTER) feed_.choose(selected_);
      dirty_ = true;
    }
    switch (key.sym) {
      case SDLK_f:
        toggleFullscreen();
        break;
      case SDLK_ESCAPE:
        if (fullscreen_) toggleFullscreen();
        break;
      case SDLK_TAB:
        overlay_ = !overlay_;
        out_ << "overlay " << (overlay_ ? "on" : "off") << std::endl;
        dirty_ = true;
        break;
      case SDLK_1:
      case SDLK_2:
      case SDLK_3:
      case SDLK_4:
      case SDLK_KP_1:
      case SDLK_KP_2:
      case SDLK_KP_3:
      case SDLK_KP_4: {
        // Keypad key codes lie above the plain digits in SDL, so one comparison tells the two
        // ranges apart. Either way the third key gives 2 + 1 = 3.
        const int level =
            key.sym >= SDLK_KP_1 ? int(key.sym - SDLK_KP_1) + 1 : int(key.sym - SDLK_1) + 1;
        if (const auto quality = streamQualityFromRaw(static_cast<uint8_t>(level))) {
          // Kept after the host has followed; figureRows() stops showing it once the status
          // reports the same level.
          requested_ = static_cast<uint8_t>(level);
          out_ << "asked quality " << level << std::endl;
          feed_.control().requestQuality(*quality);
          dirty_ = true;
        }
        break;
      }
      case SDLK_q:
        return false;
      default:
        break;
    }
    return true;
  }

  void toggleFullscreen() {
    fullscreen_ = !fullscreen_;
    applyFullscreen();
    out_ << "fullscreen " << (fullscreen_ ? "on" : "off") << std::endl;
    dirty_ = true;
  }

  // Brings the window in line with fullscreen_. Callers set the flag first; this function does not
  // change it.
  void applyFullscreen() {
    if (windowManager_) {
      SDL_SetWindowFullscreen(window_, fullscreen_ ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
      return;
    }
    // Full screen is the window manager's job; with none (a bare X server, a kiosk) the
    // window covers its display by itself.
    if (fullscreen_) {
      // The geometry is saved before the window is moved, since the way back below restores it
      // from windowed_.
      SDL_GetWindowPosition(window_, &windowed_.x, &windowed_.y);
      SDL_GetWindowSize(window_, &windowed_.width, &windowed_.height);
      SDL_Rect bounds;
      // SDL returns a negative index on failure; the first display is used then.
      const int display = std::max(0, SDL_GetWindowDisplayIndex(window_));
      if (SDL_GetDisplayBounds(display, &bounds) != 0) return;
      SDL_SetWindowBordered(window_, SDL_FALSE);
      SDL_SetWindowPosition(window_, bounds.x, bounds.y);
      SDL_SetWindowSize(window_, bounds.w, bounds.h);
      SDL_RaiseWindow(window_);
    } else {
      SDL_SetWindowBordered(window_, SDL_TRUE);
      SDL_SetWindowSize(window_, windowed_.width, windowed_.height);
      SDL_SetWindowPosition(window_, windowed_.x, windowed_.y);
    }
  }

  // An EWMH window manager announces itself on the root window.
  // Sizes are written for a 96 dpi screen; this is them on this one.
  int scaled(int pixels) const { return static_cast<int>(std::lround(pixels * scale_)); }

  // Xft.dpi, which desktops set for a high-density screen (SDL does not read it).
  static std::optional<double> desktopDpi(const SDL_SysWMinfo& wm) {
    if (wm.subsystem != SDL_SYSWM_X11) return std::nullopt;
    // Null when the desktop has set no resources. The string belongs to the display connection and
    // must not be freed here.
    const char* resources = XResourceManagerString(wm.info.x11.display);
    return resources ? xftDpiFrom(resources) : std::nullopt;
  }
  // A window 1200 points wide with a 2400 pixel drawable gives 2.0. Only the widths are compared;
  // height just fills the parameter both calls need. Sizes that cannot be read count as 1.0.
  double pixelsPerPoint() const {
    int drawable = 0, height = 0, size = 0;
    SDL_GetRendererOutputSize(renderer_, &drawable, &height);
    SDL_GetWindowSize(window_, &size, &height);
    return size > 0 && drawable > 0 ? double(drawable) / size : 1.0;
  }

  static bool hasWindowManager(const SDL_SysWMinfo& wm) {
    if (wm.subsystem != SDL_SYSWM_X11) return true;  // Wayland and others: the compositor
    Display* display = wm.info.x11.display;
    // True asks for the atom only if it already exists. None means that no client on this X server
    // has used the name, so no such window manager has started.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found =
        XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        count > 0;
    // Xlib allocates the property data, and it has to be released whether or not anything was
    // found.
    if (data) XFree(data);
    return found;
  }

  // Works on the rows of the last drawn frame; row i stands for choice i, which is the index the
  // feed expects.
  void pick(int x, int y) {
    for (std::size_t i = 0; i < choiceRows_.size(); ++i) {
      const Rect& r = choiceRows_[i];
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
        selected_ = static_cast<int>(i);
        feed_.choose(i);
        dirty_ = true;
      }
    }
  }

  // Compares the new snapshot with state_, logs what changed, and stores it at the end. Each
  // comparison needs the old state, so the move into state_ has to stay last.
  void update(MonitorFeed::Snapshot snapshot) {
    if (snapshot.picture) {
      upload(*snapshot.picture);
      ++shown_;
      dirty_ = true;
    }
    // The texture holds the pixels now; letting go here keeps state_ from holding on to a decoded
    // picture.
    snapshot.picture.reset();
    // Changes in the counters are left out on purpose of this test: they show in the overlay,
    // which run() redraws once a second.
    if (snapshot.phase != state_.phase || snapshot.note != state_.note ||
        snapshot.choices != state_.choices || snapshot.hostName != state_.hostName)
      dirty_ = true;
    if (snapshot.hostName != state_.hostName) {
      const std::string title = windowTitle(snapshot.hostName);
      SDL_SetWindowTitle(window_, title.c_str());
      out_ << "title " << title << std::endl;
    }
    // Only on entering the phase, so later snapshots with the picker still up leave the user's
    // selection alone.
    if (snapshot.phase == Phase::choosing && state_.phase != Phase::choosing) {
      selected_ = 0;
      std::string names;
      for (const auto& host : snapshot.choices) names += (names.empty() ? "" : " | ") + host.name;
      out_ << "picker " << names << std::endl;
    }
    if (snapshot.note != state_.note) out_ << "note " << snapshot.note.value_or("-") << std::endl;
    const std::string banner =
        bannerText(snapshot.phase, snapshot.hostName, snapshot.everConnected);
    if (banner != banner_) {
      banner_ = banner;
      out_ << "banner " << (banner.empty() ? "-" : banner) << std::endl;
    }
    state_ = std::move(snapshot);
  }

  // Copies a decoded picture into the streaming texture. The texture is reused until the size or
  // the pixel layout changes.
  void upload(const DecodedPicture& picture) {
    const bool yuv = picture.isYuv420();
    if (!picture_ || picture.width() != pictureWidth_ || picture.height() != pictureHeight_ ||
        yuv != pictureIsYuv_) {
      if (picture_) SDL_DestroyTexture(picture_);
      picture_ = SDL_CreateTexture(renderer_, yuv ? SDL_PIXELFORMAT_IYUV : SDL_PIXELFORMAT_ARGB8888,
                                   SDL_TEXTUREACCESS_STREAMING, picture.width(), picture.height());
      pictureWidth_ = picture.width();
      pictureHeight_ = picture.height();
      pictureIsYuv_ = yuv;
      out_ << "picture " << pictureWidth_ << "x" << pictureHeight_ << std::endl;
    }
    // If the texture could not be made this picture is dropped, and the next one tries again
    // because picture_ is still null.
    if (!picture_) return;
    if (yuv) {
      SDL_UpdateYUVTexture(picture_, nullptr, picture.plane(0), picture.stride(0), picture.plane(1),
                           picture.stride(1), picture.plane(2), picture.stride(2));
    } else if (auto bgra = picture.toBGRA()) {
      // The lock is held to the end of this block, so it covers the copy that reads the rows.
      auto lock = bgra->lockReadOnly();
      SDL_UpdateTexture(picture_, nullptr, lock.row(0), static_cast<int>(bgra->bytesPerRow()));
    }
  }

  // Turns the running counters into rates since the last call. run() calls it after a second or
  // more, so span is not zero. 1000000 bytes in 1.25 s are 8000000 bits / 1.25 / 1000 = 6400
  // kbit/s.
  void updateRates() {
    const double span = secondsSince(lastRates_);
    lastRates_ = SteadyClock::now();
    displayedFps_ = (shown_ - shownAtRates_) / span;
    decodedFps_ = (state_.decoded - decodedAtRates_) / span;
    kilobits_ = (state_.mediaBytes - bytesAtRates_) * 8 / span / 1000;
    shownAtRates_ = shown_;
    decodedAtRates_ = state_.decoded;
    bytesAtRates_ = state_.mediaBytes;
  }

  // Returns the line from the cache, rendering it on first use. The reference stays good while
  // further lines are added, because an unordered_map does not move its elements; drawTable()
  // relies on that. It ends when render() drops the entry.
  Text& text(TTF_Font* font, const std::string& line) {
    // The same words can appear in both sizes, so the font is part of the key.
    const std::string key = (font == noteFont_ ? "n:" : "s:") + line;
    auto [it, fresh] = texts_.try_emplace(key);
    Text& entry = it->second;
    entry.used = true;
    // A line that failed to render stays cached without a texture and is not tried again while it
    // remains in use.
    if (fresh) {
      SDL_Surface* surface =
          TTF_RenderUTF8_Blended(font, line.c_str(), SDL_Color{255, 255, 255, 255});
      if (surface) {
        entry.texture = SDL_CreateTextureFromSurface(renderer_, surface);
        entry.width = surface->w;
        entry.height = surface->h;
        SDL_FreeSurface(surface);
      }
    }
    return entry;
  }

  // A line of text on a dark box; (x, y) is its top-left, or its top centre when centred.
  Rect drawLine(TTF_Font* font, const std::string& line, int x, int y, bool centred,
                bool highlighted = false) {
    Text& t = text(font, line);
    // The empty rectangle contains no point, so a picker row without text cannot be clicked.
    if (!t.texture) return {};
    const int pad = scaled(8);
    const int left = centred ? x - t.width / 2 : x;
    // The box reaches a full pad out at the sides and half a pad above and below. At scale 1, text
    // of 200x30 at (100, 50) gets a box of 216x38 at (92, 46).
    SDL_Rect box{left - pad, y - pad / 2, t.width + 2 * pad, t.height + pad};
    if (highlighted)
      SDL_SetRenderDrawColor(renderer_, 40, 90, 200, 220);
    else
      SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 170);
    SDL_RenderFillRect(renderer_, &box);
    SDL_Rect at{left, y, t.width, t.height};
    SDL_RenderCopy(renderer_, t.texture, nullptr, &at);
    return {box.x, box.y, box.w, box.h};
  }

  // Rows of "label  value" in two aligned columns on one dark panel.
  void drawTable(const std::vector<std::string>& rows, int x, int y) {
    // Two passes: the first measures all cells, since the panel has to be filled before the text
    // goes on top of it. The pointers lead into the texts_ cache and hold until the sweep in
    // render().
    std::vector<std::pair<Text*, Text*>> cells;
    int labelWidth = 0, valueWidth = 0, rowHeight = 0;
    for (const auto& row : rows) {
      // "rtt      n/a" splits at index 3 into "rtt" and "n/a" once the leading spaces are gone. A
      // row without a double space becomes a label with no value.
      const auto gap = row.find("  ");
      const std::string label = row.substr(0, gap);
      std::string value = gap == std::string::npos ? "" : row.substr(gap);
      value.erase(0, value.find_first_not_of(' '));
      Text* l = &text(smallFont_, label);
      Text* v = value.empty() ? nullptr : &text(smallFont_, value);
      labelWidth = std::max(labelWidth, l->width);
      if (v) valueWidth = std::max(valueWidth, v->width);
      rowHeight = std::max({rowHeight, l->height, v ? v->height : 0});
      cells.emplace_back(l, v);
    }
    const int pad = scaled(10), gutter = scaled(14);
    SDL_Rect panel{x, y, labelWidth + gutter + valueWidth + 2 * pad,
                   int(cells.size()) * rowHeight + 2 * pad};
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 170);
    SDL_RenderFillRect(renderer_, &panel);
    int top = y + pad;
    for (auto [label, value] : cells) {
      if (label->texture) {
        SDL_Rect at{x + pad, top, label->width, label->height};
        SDL_RenderCopy(renderer_, label->texture, nullptr, &at);
      }
      if (value && value->texture) {
        SDL_Rect at{x + pad + labelWidth + gutter, top, value->width, value->height};
        SDL_RenderCopy(renderer_, value->texture, nullptr, &at);
      }
      top += rowHeight;
    }
  }

  // Draws the whole frame from the stored state, back to front: black, picture, note, banner,
  // picker, figures. Lines not drawn this time leave the text cache at the end.
  void render() {
    dirty_ = false;
    for (auto& [key, t] : texts_) t.used = false;
    int width = 0, height = 0;
    // The output size is in pixels and can be larger than the window size on a high-density
    // screen.
    SDL_GetRendererOutputSize(renderer_, &width, &height);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    if (picture_) {
      const Rect fit = fitPicture(pictureWidth_, pictureHeight_, width, height);
      const SDL_Rect at{fit.x, fit.y, fit.width, fit.height};
      SDL_RenderCopy(renderer_, picture_, nullptr, &at);
    }
    if (state_.note) drawLine(noteFont_, *state_.note, width / 2, height / 12, true);
    if (!banner_.empty()) drawLine(noteFont_, banner_, width / 2, height / 2 - scaled(16), true);
    choiceRows_.clear();
    if (state_.phase == Phase::choosing) {
      int y = height / 2 + scaled(40);
      for (std::size_t i = 0; i < state_.choices.size(); ++i) {
        const auto& host = state_.choices[i];
        const std::string line =
            (int(i) == selected_ ? "▶ " : "   ") + host.name + "  (" + host.address + ")";
        // One entry is pushed per choice, even when the text failed, so row numbers keep matching
        // the choices.
        choiceRows_.push_back(drawLine(noteFont_, line, width / 2, y, true, int(i) == selected_));
        y += scaled(44);
      }
    }
    if (overlay_) {
      FigureInputs in;
      in.displayedFps = displayedFps_;
      in.decodedFps = decodedFps_;
      in.kilobitsPerSecond = kilobits_;
      // An age that cannot be right comes back empty, and the row then shows "n/a".
      if (state_.frameAgeSeconds) in.frameAgeMs = plausibleFrameAgeMs(*state_.frameAgeSeconds);
      if (state_.roundTripSeconds) in.roundTripMs = *state_.roundTripSeconds * 1000;
      in.decodeErrors = state_.decodeErrors;
      in.skipped = state_.skipped;
      in.status = state_.status;
      in.requestedQuality = requested_;
      in.host = state_.hostLine;
      if (options_.latencySeam) in.latencyMs = state_.latencyMs;
      auto rows = figureRows(in);
      // --latency before the first stamp was read: the row keeps its place.
      if (options_.latencySeam && !in.latencyMs) rows.push_back("latency  needs the clock stamp");
      drawTable(rows, scaled(16), scaled(16));
    }
    SDL_RenderPresent(renderer_);
    // Sweeps the cache. The figures change all the time, and without this each old line would keep
    // its texture until the window closes.
    for (auto it = texts_.begin(); it != texts_.end();) {
      if (it->second.used) {
        ++it;
      } else {
        SDL_DestroyTexture(it->second.texture);
        it = texts_.erase(it);
      }
    }
  }

  // References, not copies: the caller's options, feed and stream have to outlive the window.
  const WindowOptions& options_;
  MonitorFeed& feed_;
  std::ostream& out_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  double scale_ = 1;
  TTF_Font* noteFont_ = nullptr;
  TTF_Font* smallFont_ = nullptr;
  bool ttfStarted_ = false;
  SDL_Texture* picture_ = nullptr;
  int pictureWidth_ = 0, pictureHeight_ = 0;
  bool pictureIsYuv_ = true;
  bool overlay_ = false;
  bool fullscreen_ = false;
  bool windowManager_ = true;
  // Place and size before full screen, used only when there is no window manager to restore them.
  Rect windowed_;
  bool dirty_ = true;
  // The last snapshot, without its picture. Redraws work from it, and update() compares the next
  // one with it.
  MonitorFeed::Snapshot state_;
  // Matches no real banner, so the first one is logged even when it is empty.
  std::string banner_ = "?";
  std::optional<uint8_t> requested_;
  int selected_ = 0;
  std::vector<Rect> choiceRows_;
  std::unordered_map<std::string, Text> texts_;
  SteadyClock::time_point lastRates_;
  // Totals, and their values at the last rate update; the difference is what happened in between.
  int64_t shown_ = 0, shownAtRates_ = 0, decodedAtRates_ = 0, bytesAtRates_ = 0;
  double displayedFps_ = 0, decodedFps_ = 0, kilobits_ = 0;
};

}  // namespace

// Blocks until the window closes. It returns false, without having started network, if the window
// could not be opened.
bool runMonitorWindow(const WindowOptions& options, MonitorFeed& feed, std::ostream& out,
                      const std::function<void()>& network, std::string* error) {
  // Declared before the thread, so it is destroyed on return, after the join below.
  Window window(options, feed, out);
  if (!window.open(error)) return false;
  // Started once open() has set the wake callback, so the network thread finds it in place.
  std::thread writer(network);
  window.run();
  // Has to come before the join: network must return once the feed is quitting, or join() would
  // wait for good.
  feed.quit();
  writer.join();
  // The writer is gone: nothing pushes events into SDL once it shuts down.
  feed.wake = nullptr;
  return true;
}

}  // namespace vorne::view
