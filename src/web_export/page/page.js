// The page's script: unpacks the baked scene, relights it on the GPU from the transfer vectors
// and the current light vector, and follows the keys, the mouse and the address's fragment.
'use strict';
(function () {
  const page = {
    frames: 0,            // frames drawn so far
    firstFrameMs: null,   // from the start of the navigation to the end of the first frame
    state: null,
    error: null,
  };
  window.velucast = page;

  const MODE_TITLES = {
    unshadowed: 'SH Diffuse Unshadowed',
    shadowed: 'SH Diffuse Shadowed',
    interreflected: 'SH Diffuse Interreflected',
  };
  // The viewer's projection: a fixed aspect whatever the window's shape, and its planes.
  const VIEW_ASPECT = 1.3333;
  const VIEW_NEAR = 0.01;
  const VIEW_FAR = 500000.0;
  const KEY_STEP_DEGREES = 15;
  // The viewer's scale step is 0.01 in single precision.
  const SCALE_STEP = Math.fround(0.01);
  const ZOOM_STEP = 0.9;

  function showMessage(text) {
    const box = document.getElementById('message');
    box.textContent = text;
    box.style.display = 'block';
    document.getElementById('view').style.display = 'none';
    page.error = text;
  }

  // ---- The light: its window and its rotation ----

  // Band l of n bands is multiplied by w_l; band 0 keeps its value.
  function windowWeights(name, bands) {
    const w = new Float64Array(bands);
    for (let l = 0; l < bands; ++l) {
      const x = Math.PI * l / bands;
      if (l === 0) w[l] = 1;
      else if (name === 'hann') w[l] = (1 + Math.cos(x)) / 2;
      else if (name === 'lanczos') w[l] = Math.sin(x) / x;
      else w[l] = 1;
    }
    return w;
  }

  function wrapDegrees(angle) {
    let a = angle % 360;
    if (a < 0) a += 360;
    // -0 and a remainder that rounds up to 360 both mean 0.
    if (a >= 360 || a === 0) a = 0;
    return a;
  }

  // ---- Matrices, column-major as WebGL takes them ----

  function multiply(a, b) {
    const out = new Float64Array(16);
    for (let c = 0; c < 4; ++c) {
      for (let r = 0; r < 4; ++r) {
        let s = 0;
        for (let k = 0; k < 4; ++k) s += a[k * 4 + r] * b[c * 4 + k];
        out[c * 4 + r] = s;
      }
    }
    return out;
  }

  // As gluPerspective.
  function perspective(fovDegrees, aspect, near, far) {
    const f = 1 / Math.tan(fovDegrees * Math.PI / 360);
    const m = new Float64Array(16);
    m[0] = f / aspect;
    m[5] = f;
    m[10] = (far + near) / (near - far);
    m[11] = -1;
    m[14] = 2 * far * near / (near - far);
    return m;
  }

  function normalise(v) {
    const n = Math.hypot(v[0], v[1], v[2]);
    return n > 0 ? [v[0] / n, v[1] / n, v[2] / n] : [0, 0, 0];
  }

  function cross(a, b) {
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  }

  // As gluLookAt with z up.
  function lookAt(eye, target) {
    const f = normalise([target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]]);
    const s = normalise(cross(f, [0, 0, 1]));
    const u = cross(s, f);
    const m = new Float64Array(16);
    m[0] = s[0]; m[4] = s[1]; m[8] = s[2];
    m[1] = u[0]; m[5] = u[1]; m[9] = u[2];
    m[2] = -f[0]; m[6] = -f[1]; m[10] = -f[2];
    m[15] = 1;
    const t = new Float64Array(16);
    t[0] = t[5] = t[10] = t[15] = 1;
    t[12] = -eye[0]; t[13] = -eye[1]; t[14] = -eye[2];
    return multiply(m, t);
  }

  // As glRotatef about a unit axis.
  function rotation(degrees, x, y, z) {
    const a = degrees * Math.PI / 180;
    const c = Math.cos(a), s = Math.sin(a), k = 1 - c;
    const m = new Float64Array(16);
    m[0] = x * x * k + c; m[4] = x * y * k - z * s; m[8] = x * z * k + y * s;
    m[1] = y * x * k + z * s; m[5] = y * y * k + c; m[9] = y * z * k - x * s;
    m[2] = x * z * k - y * s; m[6] = y * z * k + x * s; m[10] = z * z * k + c;
    m[15] = 1;
    return m;
  }

  // ---- The state and the address's fragment ----

  const NUMBER = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

  function readNumber(text) {
    if (!NUMBER.test(text)) return null;
    const v = Number(text);
    return Number.isFinite(v) ? v : null;
  }

  function readIndex(text, count) {
    if (!/^\d+$/.test(text)) return null;
    const v = Number(text);
    return v < count ? v : null;
  }

  // The fragment's fields: how each is read, and its default.
  function fieldReaders(data) {
    return {
      mode: (t) => (data.modes.includes(t) ? t : null),
      camera: (t) => readIndex(t, data.cameras.length),
      probe: (t) => readIndex(t, data.probes.length),
      yaw: (t) => { const v = readNumber(t); return v === null ? null : wrapDegrees(v); },
      pitch: (t) => { const v = readNumber(t); return v === null ? null : wrapDegrees(v); },
      spin: readNumber,
      tilt: readNumber,
      zoom: (t) => { const v = readNumber(t); return v !== null && v > 0 ? v : null; },
    };
  }

  const FIELDS = ['mode', 'camera', 'probe', 'yaw', 'pitch', 'spin', 'tilt', 'zoom'];

  // The state a fragment asks for; every field it lacks, or gives badly, keeps its default,
  // and each bad one is named in the console.
  function parseFragment(hash, data, defaults) {
    const state = Object.assign({}, defaults);
    const readers = fieldReaders(data);
    const text = hash.replace(/^#/, '');
    if (text === '') return state;
    for (const part of text.split('&')) {
      if (part === '') continue;
      const eq = part.indexOf('=');
      let key = eq < 0 ? part : part.slice(0, eq);
      let value = eq < 0 ? '' : part.slice(eq + 1);
      try {
        key = decodeURIComponent(key);
        value = decodeURIComponent(value);
      } catch (e) {
        console.warn(`Velucast: the fragment's part "${part}" is not readable; ignored.`);
        continue;
      }
      if (!Object.prototype.hasOwnProperty.call(readers, key)) {
        console.warn(`Velucast: unknown fragment field "${key}"; ignored.`);
        continue;
      }
      const v = readers[key](value);
      if (v === null) {
        console.warn(`Velucast: ${key}=${value} is not valid here; using ${key}=${defaults[key]}.`);
        state[key] = defaults[key];
      } else {
        state[key] = v;
      }
    }
    return state;
  }

  function formatFragment(state) {
    return FIELDS.map((k) => `${k}=${encodeURIComponent(String(state[k]))}`).join('&');
  }

  // ---- The data ----

  async function unpackBlob(data) {
    const text = document.getElementById('velucast-blob').textContent;
    let stream;
    try {
      const response = await fetch('data:application/octet-stream;base64,' + text);
      stream = response.body;
    } catch (e) {
      // Some browsers refuse data addresses in fetch; decode by hand then.
      const raw = atob(text.replace(/\s+/g, ''));
      const bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
      stream = new Blob([bytes]).stream();
    }
    if (data.compression === 'gzip') stream = stream.pipeThrough(new DecompressionStream('gzip'));
    const buffer = await new Response(stream).arrayBuffer();
    if (buffer.byteLength !== data.byte_length) throw new Error('the page\'s data is damaged');
    const arrays = {};
    const TYPES = { float32: Float32Array, uint32: Uint32Array, float16: Uint16Array };
    for (const [name, a] of Object.entries(data.arrays)) {
      arrays[name] = new TYPES[a.type](buffer, a.offset, a.count);
    }
    return arrays;
  }

  // ---- Drawing ----

  const VERTEX_SHADER = `#version 300 es
precision highp float;
precision highp int;
precision highp sampler2D;
in vec3 a_position;
in uint a_vertex;
uniform mat4 u_projection;
uniform mat4 u_modelview;
uniform sampler2D u_transfer;  // coefficient t of all vertices at texel (t % u_row, t / u_row)
uniform sampler2D u_light;     // coefficient i at texel (i % u_row, i / u_row)
uniform int u_count;
uniform int u_row;
uniform float u_scale;
out vec3 v_colour;
void main() {
  int base = int(a_vertex) * u_count;
  vec3 c = vec3(0.0);
  for (int i = 0; i < u_count; ++i) {
    int t = base + i;
    c += texelFetch(u_light, ivec2(i % u_row, i / u_row), 0).rgb *
         texelFetch(u_transfer, ivec2(t % u_row, t / u_row), 0).rgb;
  }
  // Clamped per vertex before the interpolation, as the viewer's colours are.
  v_colour = clamp(c * u_scale, 0.0, 1.0);
  gl_Position = u_projection * u_modelview * vec4(a_position, 1.0);
}`;

  const FRAGMENT_SHADER = `#version 300 es
precision highp float;
in vec3 v_colour;
out vec4 colour;
void main() { colour = vec4(v_colour, 1.0); }`;

  function compile(gl, type, source) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS))
      throw new Error('shader: ' + gl.getShaderInfoLog(shader));
    return shader;
  }

  function makeProgram(gl) {
    const program = gl.createProgram();
    gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER));
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
    gl.bindAttribLocation(program, 0, 'a_position');
    gl.bindAttribLocation(program, 1, 'a_vertex');
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS))
      throw new Error('program: ' + gl.getProgramInfoLog(program));
    return program;
  }

  // A texture of `texels` texels of `channels` values each, laid row after row, `row` wide.
  function makeTexture(gl, values, texels, channels, row, half) {
    const rows = Math.max(1, Math.ceil(texels / row));
    if (rows > gl.getParameter(gl.MAX_TEXTURE_SIZE))
      throw new Error('the scene is too large for this browser\'s textures');
    const texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, texture);
    const internal = half ? gl.RGB16F : gl.RGBA32F;
    const format = half ? gl.RGB : gl.RGBA;
    const type = half ? gl.HALF_FLOAT : gl.FLOAT;
    gl.texStorage2D(gl.TEXTURE_2D, 1, internal, row, rows);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    const full = Math.floor(texels / row);
    if (full > 0) gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, row, full, format, type, values, 0);
    const rest = texels - full * row;
    if (rest > 0) {
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, full, rest, 1, format, type, values,
                       full * row * channels);
    }
    return texture;
  }

  function start(data, arrays, gl) {
    const program = makeProgram(gl);
    // As wide as the browser allows, so that the most vectors fit.
    const row = Math.min(16384, gl.getParameter(gl.MAX_TEXTURE_SIZE));
    const vertexCount = data.vertex_count;
    const count = data.coeff_count;

    const vao = gl.createVertexArray();
    gl.bindVertexArray(vao);
    const positions = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, positions);
    gl.bufferData(gl.ARRAY_BUFFER, arrays.positions, gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 3, gl.FLOAT, false, 0, 0);
    const ids = new Uint32Array(vertexCount);
    for (let i = 0; i < vertexCount; ++i) ids[i] = i;
    const idBuffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, idBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, ids, gl.STATIC_DRAW);
    gl.enableVertexAttribArray(1);
    gl.vertexAttribIPointer(1, 1, gl.UNSIGNED_INT, 0, 0);
    const indices = gl.createBuffer();
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, indices);
    gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, arrays.indices, gl.STATIC_DRAW);
    const indexCount = arrays.indices.length;

    const transfer = {};
    for (const mode of data.modes) {
      transfer[mode] = makeTexture(gl, arrays[mode], vertexCount * count, 3, row, true);
    }
    const lightTexture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, lightTexture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    const lightRows = Math.max(1, Math.ceil(count / row));
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA32F, row, lightRows);
    // A turn of the light uploads the texels the coefficients fill, not the whole wide rows.
    const lightWidth = Math.min(count, row);

    const at = (name) => gl.getUniformLocation(program, name);
    const u = {
      projection: at('u_projection'), modelview: at('u_modelview'), transfer: at('u_transfer'),
      light: at('u_light'), count: at('u_count'), row: at('u_row'), scale: at('u_scale'),
    };

    gl.clearColor(0, 0, 0, 1);
    gl.enable(gl.DEPTH_TEST);
    gl.depthFunc(gl.LEQUAL);
    gl.enable(gl.CULL_FACE);
    gl.cullFace(gl.BACK);
    gl.frontFace(gl.CCW);
    gl.viewport(0, 0, data.width, data.height);

    const weights = windowWeights(data.light_window, data.bands);
    let lightKey = '';
    function uploadLight(state) {
      const key = `${state.probe}|${state.yaw}|${state.pitch}`;
      if (key === lightKey) return;
      lightKey = key;
      const base = Float64Array.from(data.probes[state.probe].light);
      for (let l = 0; l < data.bands; ++l) {
        for (let i = l * l; i < (l + 1) * (l + 1); ++i) {
          for (let c = 0; c < 3; ++c) base[i * 3 + c] *= weights[l];
        }
      }
      const turned = rotateLight(base, data.bands, state.yaw, state.pitch);
      const texels = new Float32Array(lightWidth * lightRows * 4);
      for (let i = 0; i < count; ++i) {
        for (let c = 0; c < 3; ++c) texels[i * 4 + c] = turned[i * 3 + c];
      }
      page.light = turned;
      gl.bindTexture(gl.TEXTURE_2D, lightTexture);
      gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, lightWidth, lightRows, gl.RGBA, gl.FLOAT, texels);
    }

    return function draw(state) {
      uploadLight(state);
      const camera = data.cameras[state.camera];
      const eye = [0, 1, 2].map((k) =>
        camera.target[k] + (camera.position[k] - camera.target[k]) * state.zoom);
      let modelview = lookAt(eye, camera.target);
      modelview = multiply(modelview, rotation(state.tilt, 1, 0, 0));
      modelview = multiply(modelview, rotation(state.spin, 0, 0, 1));
      gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
      gl.useProgram(program);
      gl.uniformMatrix4fv(u.projection, false,
                          new Float32Array(perspective(camera.fov, VIEW_ASPECT, VIEW_NEAR, VIEW_FAR)));
      gl.uniformMatrix4fv(u.modelview, false, new Float32Array(modelview));
      gl.uniform1i(u.count, count);
      gl.uniform1i(u.row, row);
      gl.uniform1f(u.scale, state.scale);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, transfer[state.mode]);
      gl.uniform1i(u.transfer, 0);
      gl.activeTexture(gl.TEXTURE1);
      gl.bindTexture(gl.TEXTURE_2D, lightTexture);
      gl.uniform1i(u.light, 1);
      gl.bindVertexArray(vao);
      if (indexCount > 0) gl.drawElements(gl.TRIANGLES, indexCount, gl.UNSIGNED_INT, 0);
    };
  }

  // ---- Help ----

  function helpText(data, state) {
    const probe = data.probes[state.probe];
    const camera = data.framed_camera && state.camera === 0
      ? 'the view that frames the scene' : `camera ${state.camera} (of ${data.cameras.length})`;
    return [
      `${MODE_TITLES[state.mode]}, ${camera}, probe ${state.probe} (${probe.name})`,
      `light turned by yaw ${state.yaw} and pitch ${state.pitch} degrees` +
        (data.light_window !== 'none' ? `, ${data.light_window} window` : '') +
        `; scale ${Number(state.scale.toFixed(6))}`,
      '',
      ...[
        ['d / D', 'next / previous mode'],
        ['> / <', 'next / previous camera'],
        ['p / P', 'next / previous probe'],
        ['l / L', 'turn the light by +15 / -15 degrees of yaw'],
        ['k / K', 'tilt the light by +15 / -15 degrees of pitch'],
        ['o', 'the light back to its start'],
        ['S / s', 'raise / lower the scale'],
        ['left drag', 'turn the scene'],
        ['middle drag', 'turn the light'],
        ['shift + left drag', 'turn the light'],
        ['wheel', 'move toward or away from the camera\'s target'],
        ['h', 'this help'],
      ].map(([key, what]) => key.padEnd(19) + what),
    ].join('\n');
  }

  // ---- Start ----

  async function main() {
    const data = JSON.parse(document.getElementById('velucast-data').textContent);
    const canvas = document.getElementById('view');
    canvas.width = data.width;
    canvas.height = data.height;
    const gl = canvas.getContext('webgl2', {
      antialias: false, alpha: false, depth: true, stencil: false, preserveDrawingBuffer: false,
    });
    if (!gl) {
      showMessage('This page needs WebGL 2, which this browser does not provide.');
      return;
    }
    if (data.cameras.length === 0 || data.probes.length === 0) {
      showMessage('This page holds no camera or no light probe to show.');
      return;
    }
    const defaults = {
      mode: data.modes.includes(data.start_mode) ? data.start_mode : data.modes[0],
      camera: 0,
      probe: 0,
      yaw: wrapDegrees(data.light_rotation[0]),
      pitch: wrapDegrees(data.light_rotation[1]),
      spin: 0,
      tilt: 0,
      zoom: 1,
    };
    let state = parseFragment(location.hash, data, defaults);
    state.scale = 1;
    page.state = state;
    page.data = data;

    const arrays = await unpackBlob(data);
    const draw = start(data, arrays, gl);

    const help = document.getElementById('help');
    const helpProbe = document.getElementById('help-probe');
    let helpShown = false;
    let pending = false;
    let waiters = [];

    function showHelp() {
      help.style.display = helpShown ? 'block' : 'none';
      if (!helpShown) return;
      document.getElementById('help-text').textContent = helpText(data, state);
      const preview = data.probes[state.probe].preview;
      if (preview && preview.startsWith('data:image/png;base64,')) {
        helpProbe.src = preview;
        helpProbe.style.display = 'block';
      } else {
        helpProbe.style.display = 'none';
      }
    }

    function frame() {
      pending = false;
      draw(state);
      page.frames += 1;
      if (page.firstFrameMs === null) {
        // Reading one pixel waits for the GPU to finish the frame.
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
        page.firstFrameMs = performance.now();
      }
      const done = waiters;
      waiters = [];
      for (const w of done) requestAnimationFrame(() => w(state));
    }

    function redraw() {
      if (!pending) {
        pending = true;
        requestAnimationFrame(frame);
      }
    }

    // A change from the keys or the mouse: the fragment follows it.
    function change(next) {
      state = Object.assign({}, state, next);
      page.state = state;
      const fragment = '#' + formatFragment(state);
      if (location.hash !== fragment) history.replaceState(null, '', fragment);
      showHelp();
      redraw();
    }

    // Resolves once everything asked for so far is on the screen.
    page.settled = () => new Promise((resolve) => {
      waiters.push(resolve);
      redraw();
    });

    window.addEventListener('hashchange', () => {
      const scale = state.scale;
      state = parseFragment(location.hash, data, defaults);
      state.scale = scale;
      change({});
    });

    function step(list, value, by) {
      const i = list.indexOf(value);
      return list[(i + by + list.length) % list.length];
    }

    window.addEventListener('keydown', (event) => {
      if (event.ctrlKey || event.altKey || event.metaKey) return;
      const n = (k) => (k + 1) % data.cameras.length;
      switch (event.key) {
        case 'd': change({ mode: step(data.modes, state.mode, 1) }); break;
        case 'D': change({ mode: step(data.modes, state.mode, -1) }); break;
        case '>': change({ camera: n(state.camera) }); break;
        case '<': change({ camera: (state.camera + data.cameras.length - 1) % data.cameras.length }); break;
        case 'p': change({ probe: (state.probe + 1) % data.probes.length }); break;
        case 'P': change({ probe: (state.probe + data.probes.length - 1) % data.probes.length }); break;
        case 'l': change({ yaw: wrapDegrees(state.yaw + KEY_STEP_DEGREES) }); break;
        case 'L': change({ yaw: wrapDegrees(state.yaw - KEY_STEP_DEGREES) }); break;
        case 'k': change({ pitch: wrapDegrees(state.pitch + KEY_STEP_DEGREES) }); break;
        case 'K': change({ pitch: wrapDegrees(state.pitch - KEY_STEP_DEGREES) }); break;
        case 'o': case 'O': change({ yaw: defaults.yaw, pitch: defaults.pitch }); break;
        case 'S': change({ scale: state.scale + SCALE_STEP }); break;
        case 's':
          // As the viewer's: the test comes before the step, so it can end one step below 0.
          if (!(state.scale < 0)) change({ scale: state.scale - SCALE_STEP });
          break;
        case 'h': case 'H': helpShown = !helpShown; showHelp(); break;
        default: return;
      }
      event.preventDefault();
    });

    let drag = null;
    canvas.addEventListener('pointerdown', (event) => {
      const light = event.button === 1 || (event.button === 0 && event.shiftKey);
      if (event.button !== 0 && event.button !== 1) return;
      // While a scene turn is on, the middle button does nothing, as in the viewer.
      if (drag && drag.kind === 'scene' && event.button === 1) return;
      drag = { kind: light ? 'light' : 'scene', x: event.clientX, y: event.clientY,
               button: event.button };
      canvas.setPointerCapture(event.pointerId);
      event.preventDefault();
    });
    canvas.addEventListener('pointermove', (event) => {
      if (!drag) return;
      const dx = event.clientX - drag.x, dy = event.clientY - drag.y;
      if (dx === 0 && dy === 0) return;
      drag.x = event.clientX;
      drag.y = event.clientY;
      if (drag.kind === 'scene') change({ spin: state.spin + dx, tilt: state.tilt + dy });
      else change({ yaw: wrapDegrees(state.yaw + dx), pitch: wrapDegrees(state.pitch + dy) });
    });
    const endDrag = (event) => {
      if (drag && event.button === drag.button) drag = null;
    };
    canvas.addEventListener('pointerup', endDrag);
    canvas.addEventListener('pointercancel', () => { drag = null; });
    canvas.addEventListener('auxclick', (event) => event.preventDefault());
    canvas.addEventListener('mousedown', (event) => { if (event.button === 1) event.preventDefault(); });
    canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      if (event.deltaY === 0) return;
      change({ zoom: event.deltaY < 0 ? state.zoom * ZOOM_STEP : state.zoom / ZOOM_STEP });
    }, { passive: false });

    change({});
    canvas.focus();
  }

  // ---- The light's rotation ----
  //
  // The program's own method, step for step, so that the page turns the light as -lr and -rl
  // do. A light vector's band l turns by a (2l + 1)-square block, in the program's basis
  // (coefficient l(l + 1) + m; m > 0 the cosine terms of the azimuth, m < 0 the sine terms; the
  // Condon-Shortley sign in the Legendre functions). The light's rotation Rz(yaw) Rx(pitch) is
  // taken apart as Z(yaw) Q Z(pitch) Q^T, where Z(t) turns each pair (L_m, L_-m) by the angle
  // m t, computed directly, and Q is the block of the quarter turn about y, from the Wigner
  // d-matrix d^l(pi/2) by the three-term recurrence of J_x's ladder (Trapani and Navaza), run
  // for each column from m' = l down, where it follows the growing solution and stays accurate
  // to high bands.

  const SQRT_TWO = 1.4142135623730951;
  const RADIANS_PER_DEGREE = Math.PI / 180;

  // d^l(pi/2)[m'][m] for 0 <= m', m <= l, row-major with l + 1 columns.
  function quarterTurnWigner(l) {
    const size = l + 1;
    const d = new Float64Array(size * size);
    const top = l * size;
    d[top + l] = Math.pow(2, -l);
    for (let m = l; m >= 1; --m) d[top + m - 1] = -d[top + m] * Math.sqrt((l + m) / (l - m + 1));
    for (let mp = l; mp >= 1; --mp) {
      const row = mp * size, below = (mp - 1) * size, above = (mp + 1) * size;
      const upper = Math.sqrt((l - mp) * (l + mp + 1));
      const invLower = 1 / Math.sqrt((l - mp + 1) * (l + mp));
      for (let m = 0; m <= l; ++m) {
        const next = mp < l ? d[above + m] : 0;
        d[below + m] = (2 * m * d[row + m] - upper * next) * invLower;
      }
    }
    return d;
  }

  // The real block of the quarter turn, rows and columns m + l, row-major.
  function quarterTurnBlock(l) {
    const d = quarterTurnWigner(l);
    const size = 2 * l + 1;
    const q = new Float64Array(size * size);
    const at = (mp, m) => (mp + l) * size + (m + l);
    const wigner = (mp, m) => d[mp * (l + 1) + m];
    q[at(0, 0)] = wigner(0, 0);
    for (let m = 1; m <= l; ++m) {
      q[at(m, 0)] = SQRT_TWO * wigner(m, 0);
      q[at(0, m)] = SQRT_TWO * wigner(0, m);
    }
    for (let mp = 1; mp <= l; ++mp) {
      for (let m = 1; m <= l; ++m) {
        // A pair of entries of d either adds to twice the entry or cancels.
        const even = (l + m + mp) % 2 === 0;
        q[at(mp, m)] = even ? 2 * wigner(mp, m) : 0;
        q[at(-mp, -m)] = even ? 0 : 2 * wigner(mp, m);
      }
    }
    return q;
  }

  // band: 2l + 1 colour triples, index m + l.
  function turnAboutZ(l, angle, band) {
    if (angle === 0) return;
    for (let m = 1; m <= l; ++m) {
      const c = Math.cos(m * angle), s = Math.sin(m * angle);
      const cosine = band[l + m], sine = band[l - m];
      band[l + m] = [0, 1, 2].map((k) => c * cosine[k] + -s * sine[k]);
      band[l - m] = [0, 1, 2].map((k) => s * cosine[k] + c * sine[k]);
    }
  }

  function turnQuarter(l, q, transpose, band) {
    const size = 2 * l + 1;
    const out = [];
    for (let row = 0; row < size; ++row) {
      const sum = [0, 0, 0];
      for (let column = 0; column < size; ++column) {
        const entry = transpose ? q[column * size + row] : q[row * size + column];
        if (entry !== 0) {
          for (let k = 0; k < 3; ++k) sum[k] += entry * band[column][k];
        }
      }
      out.push(sum);
    }
    return out;
  }

  // Turns an interleaved red, green, blue vector of `bands` bands by Rz(yaw) Rx(pitch), the
  // angles in degrees, wrapped into [0, 360) first.
  function rotateLight(light, bands, yawDegrees, pitchDegrees) {
    const a = wrapDegrees(yawDegrees) * RADIANS_PER_DEGREE;
    const b = wrapDegrees(pitchDegrees) * RADIANS_PER_DEGREE;
    const out = new Float64Array(bands * bands * 3);
    for (let l = 0; l < bands; ++l) {
      const size = 2 * l + 1, first = l * l;
      let band = [];
      for (let i = 0; i < size; ++i) {
        const at = (first + i) * 3;
        band.push([light[at], light[at + 1], light[at + 2]]);
      }
      if (b !== 0 && l > 0) {
        const q = quarterTurnBlock(l);
        band = turnQuarter(l, q, true, band);
        turnAboutZ(l, b, band);
        band = turnQuarter(l, q, false, band);
      }
      turnAboutZ(l, a, band);
      for (let i = 0; i < size; ++i) {
        for (let k = 0; k < 3; ++k) out[(first + i) * 3 + k] = band[i][k];
      }
    }
    return out;
  }
  page.rotateLight = rotateLight;

  main().catch((e) => {
    showMessage('This page could not show the scene: ' + e.message);
    console.error(e);
  });
})();
