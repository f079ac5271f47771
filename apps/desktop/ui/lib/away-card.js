// The away card ("Be right back"): drawn once on a transparent canvas, shown on the preview and
// sent to the native side as a PNG, where the away scene lays it over the frozen picture.
const FONT = '-apple-system, "SF Pro Display", "Helvetica Neue", sans-serif';

// Where everything of the card goes at a size: lengths are those of a 720-pixel-high card scaled
// by height / 720; texts are centred on their point.
export function awayCardLayout(width = 1280, height = 720) {
  const s = height / 720;
  const cx = width / 2;
  const cy = height / 2 - 70 * s;
  const bar = { width: 12 * s, height: 42 * s, radius: 4 * s };
  return {
    mark: { x: cx, y: cy, radius: 54 * s, fill: "rgba(255,255,255,0.14)" },
    bars: [
      { x: cx - 10 * s - bar.width, y: cy - bar.height / 2, ...bar },
      { x: cx + 10 * s, y: cy - bar.height / 2, ...bar },
    ],
    title: {
      text: "Be right back",
      x: cx,
      y: height / 2 + 34 * s,
      font: `700 ${64 * s}px ${FONT}`,
      fill: "#ffffff",
      shadow: { color: "rgba(0,0,0,0.35)", blur: 18 * s },
    },
    line: {
      text: "I will be back in a moment",
      x: cx,
      y: height / 2 + 98 * s,
      font: `500 ${26 * s}px ${FONT}`,
      fill: "rgba(255,255,255,0.72)",
    },
  };
}

function roundedBar(ctx, { x, y, width, height, radius }) {
  ctx.beginPath();
  ctx.moveTo(x + radius, y);
  ctx.arcTo(x + width, y, x + width, y + height, radius);
  ctx.arcTo(x + width, y + height, x, y + height, radius);
  ctx.arcTo(x, y + height, x, y, radius);
  ctx.arcTo(x, y, x + width, y, radius);
  ctx.closePath();
  ctx.fill();
}

// Paints the card on a 2D context whose area is width x height and transparent.
export function paintAwayCard(ctx, width = 1280, height = 720) {
  const card = awayCardLayout(width, height);
  ctx.save();
  ctx.fillStyle = card.mark.fill;
  ctx.beginPath();
  ctx.arc(card.mark.x, card.mark.y, card.mark.radius, 0, Math.PI * 2);
  ctx.fill();

  ctx.fillStyle = "#ffffff";
  for (const bar of card.bars) roundedBar(ctx, bar);

  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.font = card.title.font;
  ctx.fillStyle = card.title.fill;
  ctx.shadowColor = card.title.shadow.color;
  ctx.shadowBlur = card.title.shadow.blur;
  ctx.fillText(card.title.text, card.title.x, card.title.y);

  ctx.shadowColor = "rgba(0,0,0,0)";
  ctx.shadowBlur = 0;
  ctx.font = card.line.font;
  ctx.fillStyle = card.line.fill;
  ctx.fillText(card.line.text, card.line.x, card.line.y);
  ctx.restore();
}

// The card canvas; everything but the mark, the pause sign and the words stays transparent.
export function drawAwayCard(width = 1280, height = 720) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  paintAwayCard(canvas.getContext("2d"), width, height);
  return canvas;
}
