'use strict';
window.mainRan = true;
window.ticks = [];
window.tickReady = window.__BRIDGE__.listen('tick', function (e) { window.ticks.push(e.payload); });
