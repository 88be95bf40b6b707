// The browser viewer: one client of the host's stream, speaking the same framed packets as
// the tablet inside WebSocket binary messages, decoding H.264 with WebCodecs.
'use strict';

(() => {
  const KIND = { hello: 1, accepted: 2, quality: 4, status: 5, ping: 6, pong: 7, keyframe: 8,
    delta: 9, ack: 10, busy: 11, timedKeyframe: 12, timedDelta: 13 };
  const QUALITY_NAMES = { 1: 'light', 2: 'balanced', 3: 'detail', 4: 'ultra' };
  const HEADER = 5;
  const PING_SECONDS = 1;
  const SILENCE_SECONDS = 4;  // the host pongs every ping; longer means it stopped answering
  const SETTLED_SECONDS = 10;

  const $ = (id) => document.getElementById(id);
  const canvas = $('picture');
  const context = canvas.getContext('2d', { alpha: false, willReadFrequently: true });
  const noteView = $('note');
  const bannerView = $('banner');
  const figuresView = $('figures');
  const nameInput = $('device-name');
  const qualitySelect = $('quality');

  const query = new URLSearchParams(location.search);
  const token = query.get('t') || '';
  // latency=1: read the demo editor's clock stamp from every picture (benchmarks).
  const measureLatency = query.get('latency') === '1';
  const hostLabel = location.host;

  // What tests and the figures read; nothing here is needed to show the picture.
  const state = window.vorneViewer = {
    phase: 'connecting', framesDrawn: 0, framesDecoded: 0, decodeErrors: 0, skipped: 0,
    status: null, note: null, banner: '', busyCount: 0, connections: 0, everConnected: false,
    codec: null, rttMs: null, requestedQuality: null, latencies: [], unreadStamps: 0, notesShown: [],
  };

  // --- device identity and choices, kept on this device ----------------------------------
  const storage = (() => { try { return window.localStorage; } catch (e) { return null; } })();
  const stored = (key, fallback) => (storage && storage.getItem(key)) || fallback;
  const store = (key, value) => { if (storage) storage.setItem(key, value); };
  const deviceId = stored('vorne.deviceId', null) || (() => {
    const id = crypto.randomUUID().toUpperCase();
    store('vorne.deviceId', id);
    return id;
  })();
  nameInput.value = stored('vorne.deviceName', defaultName());
  qualitySelect.value = stored('vorne.quality', '2');

  function defaultName() {
    const ua = navigator.userAgent;
    if (/iPad/.test(ua)) return 'iPad 浏览器';
    if (/Android/.test(ua)) return 'Android 浏览器';
    if (/Firefox\//.test(ua)) return 'Firefox';
    if (/Chrom/.test(ua)) return 'Chromium';
    return '浏览器';
  }

  // --- banner and note -------------------------------------------------------------------
  function setBanner(text) {
    state.banner = text;
    bannerView.textContent = text;
  }
  function setPhase(phase) {
    state.phase = phase;
    const texts = {
      connecting: `正在连接 ${hostLabel}…`,
      waiting: `已连接 ${hostLabel} · 等待画面`,
      showing: '',
      busy: `${hostLabel} 正在为另一台设备监看 · 稍后自动重试`,
      lost: state.everConnected ? `与 ${hostLabel} 的连接已断开 · 正在重新连接…`
        : `无法连接 ${hostLabel} · 正在重试…`,
      unanswered: `${hostLabel} 已停止响应 · 正在重新连接…`,
    };
    setBanner(texts[phase] || '');
  }
  // A status with a note shows it at once; one without takes it down only with the next
  // keyframe (the new source's first picture), so the note stays over the old picture.
  const notes = {
    clearAtKeyframe: false,
    onStatus(status) {
      if (typeof status.sourceMessage === 'string') {
        this.show(status.sourceMessage);
        this.clearAtKeyframe = false;
      } else if (state.note !== null) {
        this.clearAtKeyframe = true;
      }
    },
    onKeyframe() {
      if (this.clearAtKeyframe) this.show(null);
      this.clearAtKeyframe = false;
    },
    show(text) {
      if (text !== null && text !== state.note && state.notesShown.length < 100) state.notesShown.push(text);
      state.note = text;
      noteView.textContent = text || '';
      noteView.hidden = text === null;
    },
  };

  // --- packets ---------------------------------------------------------------------------
  function packet(kind, payload) {
    const bytes = payload || new Uint8Array(0);
    const out = new Uint8Array(HEADER + bytes.length);
    out[0] = kind;
    new DataView(out.buffer).setUint32(1, bytes.length);
    out.set(bytes, HEADER);
    return out;
  }
  const encoder = new TextEncoder();
  const decoderText = new TextDecoder();

  // --- H.264 -----------------------------------------------------------------------------
  // Access units arrive as 4-byte length-prefixed NAL units (SPS and PPS before each
  // keyframe); WebCodecs takes Annex B when configured without a description.
  function nalUnits(au) {
    const units = [];
    let at = 0;
    while (at + 4 <= au.length) {
      const size = ((au[at] << 24) | (au[at + 1] << 16) | (au[at + 2] << 8) | au[at + 3]) >>> 0;
      at += 4;
      if (size === 0 || at + size > au.length) break;
      units.push(au.subarray(at, at + size));
      at += size;
    }
    return units;
  }
  function annexB(units) {
    const total = units.reduce((n, u) => n + 4 + u.length, 0);
    const out = new Uint8Array(total);
    let at = 0;
    for (const unit of units) {
      out.set([0, 0, 0, 1], at);
      out.set(unit, at + 4);
      at += 4 + unit.length;
    }
    return out;
  }
  const hex2 = (n) => n.toString(16).padStart(2, '0');
  function codecOf(units) {
    const sps = units.find((u) => (u[0] & 0x1f) === 7);
    return sps && sps.length >= 4 ? `avc1.${hex2(sps[1])}${hex2(sps[2])}${hex2(sps[3])}` : null;
  }

  let decoder = null;
  let decoderCodec = null;
  let waitingForKeyframe = true;
  let chunkTime = 0;

  function drawFrame(frame) {
    state.framesDecoded++;
    // The coded size can be larger than the picture (a 720-row stream decodes as 738 rows):
    // draw the visible part at the size the host announced.
    const width = (state.status && state.status.width) || frame.displayWidth;
    const height = (state.status && state.status.height) || frame.displayHeight;
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    context.drawImage(frame, 0, 0, width, height);
    frame.close();
    if (measureLatency) stamps.measure(width, height);
    state.framesDrawn++;
    figures.shown++;
    if (state.phase !== 'showing') setPhase('showing');
  }

  function makeDecoder() {
    if (decoder && decoder.state !== 'closed') decoder.close();
    decoder = new VideoDecoder({
      output: drawFrame,
      error: (e) => {
        state.decodeErrors++;
        state.lastError = String(e);
        decoder = null;
        decoderCodec = null;
        waitingForKeyframe = true;
      },
    });
    decoderCodec = null;
  }

  function decode(au, isKey) {
    if (typeof VideoDecoder === 'undefined') return;
    if (!isKey && waitingForKeyframe) return;
    if (isKey) {
      const units = nalUnits(au);
      const codec = codecOf(units);
      if (!decoder || decoder.state === 'closed') makeDecoder();
      if (codec && codec !== decoderCodec) {
        decoder.configure({ codec, optimizeForLatency: true });
        decoderCodec = codec;
        state.codec = codec;
      }
      if (!decoderCodec) return;
      waitingForKeyframe = false;
      notes.onKeyframe();
      submit(annexB(units), 'key');
    } else {
      submit(annexB(nalUnits(au)), 'delta');
    }
  }
  function submit(data, type) {
    // Newest picture wins: a decoder that falls behind skips deltas up to the next keyframe.
    if (decoder.decodeQueueSize > 4 && type === 'delta') {
      state.skipped++;
      waitingForKeyframe = true;
      return;
    }
    try {
      decoder.decode(new EncodedVideoChunk({ type, timestamp: chunkTime, data }));
      chunkTime += 33333;
    } catch (e) {
      state.decodeErrors++;
      waitingForKeyframe = true;
    }
  }

  // --- the clock stamp ---------------------------------------------------------------
  // The demo editor's stamp: one band of 62 cells across the picture, start marker 1010,
  // a 40-bit wall-clock millisecond counter, its CRC-16/CCITT, end marker 01; white is 1.
  const stamps = {
    row: null,  // where the band was found last; scanned for again when it is lost
    crc16(counter) {
      let crc = 0xffff;
      for (let byte = 4; byte >= 0; byte--) {
        crc ^= (Math.floor(counter / 2 ** (8 * byte)) % 256) << 8;
        for (let bit = 0; bit < 8; bit++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
      }
      return crc;
    },
    decodeRow(y, width) {
      const data = context.getImageData(0, y, width, 1).data;
      const levels = [];
      for (let cell = 0; cell < 62; cell++) {
        const x0 = Math.floor((width * cell) / 62), x1 = Math.floor((width * (cell + 1)) / 62);
        const quarter = Math.floor((x1 - x0) / 4);
        const from = x0 + quarter, to = Math.max(from + 1, x1 - quarter);
        let sum = 0;
        for (let x = from; x < to; x++) sum += 0.2126 * data[4 * x] + 0.7152 * data[4 * x + 1] + 0.0722 * data[4 * x + 2];
        levels.push(sum / (to - from));
      }
      const white = Math.min(levels[0], levels[2]), black = Math.max(levels[1], levels[3]);
      if (white - black < 64) return null;
      const bit = (i) => levels[i] > (white + black) / 2;
      if (bit(60) || !bit(61)) return null;
      let counter = 0, crc = 0;
      for (let i = 0; i < 40; i++) counter = counter * 2 + (bit(4 + i) ? 1 : 0);
      for (let i = 0; i < 16; i++) crc = crc * 2 + (bit(44 + i) ? 1 : 0);
      return crc === this.crc16(counter) ? counter : null;
    },
    measure(width, height) {
      if (width < 62 * 4) return;
      let stamp = this.row !== null ? this.decodeRow(this.row, width) : null;
      if (stamp === null) {
        this.row = null;
        const step = Math.max(1, Math.floor(Math.max(8, Math.floor(height / 12)) / 3));
        for (let y = Math.floor(step / 2); y < height && stamp === null; y += step) {
          stamp = this.decodeRow(y, width);
          if (stamp !== null) this.row = y;
        }
      }
      if (stamp === null) { state.unreadStamps++; return; }
      const modulus = 2 ** 40;
      let elapsed = (Date.now() % modulus) - stamp;
      if (elapsed < -modulus / 2) elapsed += modulus;
      if (state.latencies.length < 100000) state.latencies.push(elapsed);
      state.latencyMs = elapsed;
    },
  };

  // --- the session -----------------------------------------------------------------------
  let socket = null;
  let pending = new Uint8Array(0);
  let session = null;
  let retry = { failures: 0, timer: null };

  function connect() {
    retry.timer = null;
    if (!token) return setBanner('地址里缺少访问码：请打开主机面板上显示的完整地址');
    if (typeof VideoDecoder === 'undefined' || !window.isSecureContext)
      return setBanner('这个浏览器不能在此页面解码视频：请用 https 地址打开，并使用较新的 Chrome、Safari 或 Firefox');
    setPhase(state.everConnected ? 'lost' : 'connecting');
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/ws?t=${encodeURIComponent(token)}`);
    ws.binaryType = 'arraybuffer';
    socket = ws;
    state.connections++;
    session = { ws, opened: false, admitted: false, admittedAt: 0, pictures: 0, busy: false,
      lastHeard: performance.now(), pingTimer: null, pingSentAt: 0 };
    pending = new Uint8Array(0);
    waitingForKeyframe = true;
    ws.onopen = () => {
      session.opened = true;
      session.lastHeard = performance.now();
      const hello = { version: 1, id: deviceId, name: nameInput.value.trim() || defaultName() };
      ws.send(packet(KIND.hello, encoder.encode(JSON.stringify(hello))));
      session.pingTimer = setInterval(() => tick(ws), PING_SECONDS * 1000);
    };
    ws.onmessage = (event) => { if (socket === ws) receive(new Uint8Array(event.data)); };
    ws.onclose = () => { if (socket === ws) ended(); };
    ws.onerror = () => {};
  }

  function tick(ws) {
    if (socket !== ws || ws.readyState !== WebSocket.OPEN) return;
    if (performance.now() - session.lastHeard > SILENCE_SECONDS * 1000) {
      session.silent = true;
      ws.close();
      return ended();
    }
    session.pingSentAt = performance.now();
    ws.send(packet(KIND.ping));
    figures.update();
  }

  function receive(bytes) {
    session.lastHeard = performance.now();
    figures.bytes += bytes.length;
    if (pending.length) {
      const joined = new Uint8Array(pending.length + bytes.length);
      joined.set(pending);
      joined.set(bytes, pending.length);
      bytes = joined;
    }
    let at = 0;
    while (at + HEADER <= bytes.length) {
      const length = new DataView(bytes.buffer, bytes.byteOffset + at + 1, 4).getUint32(0);
      if (at + HEADER + length > bytes.length) break;
      handle(bytes[at], bytes.subarray(at + HEADER, at + HEADER + length));
      at += HEADER + length;
    }
    pending = bytes.slice(at);
  }

  function handle(kind, payload) {
    switch (kind) {
      case KIND.accepted:
        session.admitted = true;
        session.admittedAt = performance.now();
        state.everConnected = true;
        retry.failures = 0;
        setPhase('waiting');
        if (qualitySelect.value !== '2') requestQuality(Number(qualitySelect.value));
        break;
      case KIND.status: {
        let status;
        try { status = JSON.parse(decoderText.decode(payload)); } catch (e) { return; }
        state.status = status;
        if (state.requestedQuality === status.quality) state.requestedQuality = null;
        notes.onStatus(status);
        break;
      }
      case KIND.pong:
        if (session.pingSentAt) state.rttMs = performance.now() - session.pingSentAt;
        break;
      case KIND.busy:
        session.busy = true;
        state.busyCount++;
        setPhase('busy');
        break;
      case KIND.keyframe:
      case KIND.delta:
      case KIND.timedKeyframe:
      case KIND.timedDelta: {
        socket.send(packet(KIND.ack));
        session.pictures++;
        const timed = kind === KIND.timedKeyframe || kind === KIND.timedDelta;
        decode(timed ? payload.subarray(8) : payload, kind === KIND.keyframe || kind === KIND.timedKeyframe);
        break;
      }
      default:
        break;
    }
  }

  function requestQuality(level) {
    if (!socket || !session || !session.admitted || socket.readyState !== WebSocket.OPEN) return;
    state.requestedQuality = level;
    socket.send(packet(KIND.quality, new Uint8Array([level])));
  }

  // Failures in a row double the wait: a refused connection from 0.25 s to 1 s, a session
  // that got nowhere from 0.5 s to 8 s; a busy host is asked every 3 s.
  function ended() {
    const s = session;
    if (!s) return;
    clearInterval(s.pingTimer);
    session = null;
    socket = null;
    const admittedSeconds = s.admitted ? (performance.now() - s.admittedAt) / 1000 : 0;
    let delay;
    if (s.busy) {
      delay = 3;
    } else if (s.pictures > 0 || admittedSeconds >= SETTLED_SECONDS) {
      retry.failures = 0;
      delay = 0.25;
    } else {
      retry.failures++;
      const base = s.opened ? 0.5 : 0.25;
      const ceiling = s.opened ? 8 : 1;
      delay = Math.min(ceiling, base * 2 ** (retry.failures - 1));
    }
    if (!s.busy) setPhase(s.silent ? 'unanswered' : 'lost');
    clearTimeout(retry.timer);
    retry.timer = setTimeout(connect, delay * 1000);
  }

  // --- figures, like vorne-view's overlay ------------------------------------------------
  const figures = {
    shown: 0, bytes: 0, lastAt: performance.now(), lastShown: 0, lastDecoded: 0, lastBytes: 0,
    visible: false,
    update() {
      const now = performance.now();
      const seconds = Math.max(0.001, (now - this.lastAt) / 1000);
      const fps = (this.shown - this.lastShown) / seconds;
      const decoded = (state.framesDecoded - this.lastDecoded) / seconds;
      const kbit = ((this.bytes - this.lastBytes) * 8) / 1000 / seconds;
      this.lastAt = now; this.lastShown = this.shown; this.lastDecoded = state.framesDecoded;
      this.lastBytes = this.bytes;
      if (!this.visible) return;
      const s = state.status;
      const rows = [
        `fps      ${fps.toFixed(1)} shown, ${decoded.toFixed(1)} decoded`,
        `data     ${kbit.toFixed(0)} kbit/s`,
        'age      n/a (host on another machine)',
        `rtt      ${state.rttMs === null ? 'n/a' : state.rttMs.toFixed(1) + ' ms'}`,
        `drops    ${state.skipped} skipped, ${state.decodeErrors} decode errors`,
      ];
      if (s && s.width > 0 && s.height > 0) {
        let picture = `picture  ${s.width}×${s.height}`;
        if (s.pictureWidth && s.pictureHeight) picture += ` (source ${s.pictureWidth}×${s.pictureHeight})`;
        rows.push(picture);
      } else {
        rows.push('picture  -');
      }
      let quality = 'quality  ' + (s ? `${s.quality} ${QUALITY_NAMES[s.quality] || '?'}` : '-');
      if (state.requestedQuality && (!s || s.quality !== state.requestedQuality))
        quality += ` (asked ${state.requestedQuality})`;
      rows.push(quality);
      if (measureLatency)
        rows.push('latency  ' + (state.latencyMs === undefined ? 'needs the clock stamp' : `${state.latencyMs.toFixed(1)} ms`));
      rows.push(`codec    ${state.codec || '-'}`);
      rows.push(`host     ${hostLabel}`);
      figuresView.textContent = rows.join('\n');
    },
    toggle() {
      this.visible = !this.visible;
      figuresView.hidden = !this.visible;
      this.update();
    },
  };

  // --- controls --------------------------------------------------------------------------
  nameInput.addEventListener('change', () => {
    const name = nameInput.value.trim();
    store('vorne.deviceName', name || defaultName());
    // The host takes the name from the hello only: start a new session with it.
    if (socket) socket.close();
  });
  qualitySelect.addEventListener('change', () => {
    store('vorne.quality', qualitySelect.value);
    requestQuality(Number(qualitySelect.value));
  });
  $('show-figures').addEventListener('click', () => figures.toggle());
  const stage = $('stage');
  const fullScreen = () => {
    const target = document.documentElement;
    if (target.requestFullscreen) target.requestFullscreen().catch(() => document.body.classList.add('full'));
    else document.body.classList.add('full');
  };
  $('full-screen').addEventListener('click', fullScreen);
  // The first tap fills the screen; taps after that show or hide the figures.
  stage.addEventListener('click', () => {
    if (document.fullscreenElement || document.body.classList.contains('full')) figures.toggle();
    else fullScreen();
  });
  document.addEventListener('keydown', (event) => {
    if (event.target === nameInput) return;
    if (event.key >= '1' && event.key <= '4') {
      qualitySelect.value = event.key;
      qualitySelect.dispatchEvent(new Event('change'));
    } else if (event.key === 'f') {
      figures.toggle();
    } else if (event.key === 'Escape') {
      document.body.classList.remove('full');
    }
  });

  connect();
})();
