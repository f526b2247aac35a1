// The comments tab of a play's detail: the composer (review with stars, or
// suggestion, or a reply), the rating summary and the comments with their
// replies, likes and deletion.
import { fmtNum, fmtTime } from "../lib/format.js";
import { html } from "../lib/html.js";
import { t } from "../texts/index.js";
import { cm, failText, siteUrl } from "../shell/community.js";
import { icon, setHtml, toast } from "../shell/dom.js";
import { C, S, newComposer, patch } from "../shell/store.js";
import { redrawEngagement } from "./engagement.js";
import { requireLogin } from "./signin.js";

function stars(n) {
  const k = Math.max(0, Math.min(5, Math.round(Number(n) || 0)));
  return html`<span class="stars">${"★".repeat(k)}${"☆".repeat(5 - k)}</span>`;
}

function avatar(c) {
  if (c.avatarUrl) return html`<img class="avatar" src="${siteUrl(c.avatarUrl)}" alt="">`;
  const letter = Array.from(String(c.authorName || "?"))[0].toUpperCase();
  return html`<span class="avatar letter tone0">${letter}</span>`;
}

// Ids the site may use in a path.
function validId(id) {
  return /^\d{1,12}$/.test(String(id));
}

function commentHtml(c, isReply) {
  if (!c || typeof c !== "object") return "";
  const id = String(c.id);
  const tags = html`${c.isAuthor ? html`<span class="chip green">${t("c_author")}</span>` : ""}${
    c.status === "pending" ? html`<span class="chip amber">${t("c_pending")}</span>` : ""}`;
  const replies = !isReply && Array.isArray(c.replies) ? c.replies.map((r) => commentHtml(r, true)) : [];
  let del = "";
  if (c.canDelete) {
    del = C.confirmComment === id
      ? html`<span class="notice amber">${t("c_confirm_delete")}</span><button class="linkish" data-action="comment-delete" data-id="${id}" data-confirmed="1">${t("c_delete")}</button><button class="linkish" data-action="comment-delete-cancel">${t("c_cancel")}</button>`
      : html`<button class="linkish" data-action="comment-delete" data-id="${id}">${t("c_delete")}</button>`;
  }
  return html`<div class="comment${isReply ? " reply" : ""}" data-comment-id="${id}">${avatar(c)}<div class="comment-main">
    <div class="comment-head"><b class="c-author">${c.authorName || "—"}</b>${tags}${Number(c.rating) > 0 ? stars(c.rating) : ""}<span class="muted">${fmtTime(c.createdAt)}</span></div>
    <p class="c-body">${c.body}</p>
    <div class="comment-actions"><button class="linkish${c.liked ? " on" : ""}" data-action="comment-like" data-id="${id}">${icon("heart")} ${fmtNum(c.likes)}</button>
    ${isReply ? "" : html`<button class="linkish" data-action="comment-reply" data-id="${id}">${t("c_reply")}</button>`}${del}</div>
    ${replies.length ? html`<div class="replies">${replies}</div>` : ""}</div></div>`;
}

function composerHtml() {
  if (!C.user) {
    return html`<div class="composer signed-out"><span>${t("c_login_to_comment")}</span><button class="btn small primary" data-action="login">${t("sign_in")}</button></div>`;
  }
  const k = C.composer;
  let head;
  if (k.replyTo) {
    head = html`<p class="muted">${t("c_replying", k.replyTo.name)} <a href="#" data-action="comment-cancel-reply">${t("c_cancel")}</a></p>`;
  } else {
    const seg = (kind) => html`<button class="${k.kind === kind ? "active" : ""}" data-action="comment-kind" data-kind="${kind}">${t("c_" + kind)}</button>`;
    const rate = k.kind === "review" ? html`<span class="rate" title="${t("c_rating")}">${[1, 2, 3, 4, 5].map((n) =>
      html`<button class="star-btn${n <= k.rating ? " on" : ""}" data-action="comment-rate" data-rate="${n}">${n <= k.rating ? "★" : "☆"}</button>`)}</span>` : "";
    head = html`<div class="row"><div class="seg">${seg("review")}${seg("suggestion")}</div>${rate}</div>`;
  }
  return html`<div class="composer">${head}<textarea id="c-body" class="input" maxlength="2000" rows="3" placeholder="${t("c_ph")}">${k.body}</textarea>
    <div class="row end"><button class="btn primary small" data-action="comment-send"${k.busy ? " disabled" : ""}>${t(k.busy ? "c_sending" : "c_send")}</button></div></div>`;
}

function inner(slug) {
  const st = C.comments[slug];
  let list;
  if (!st || (st.loading && !st.list)) list = html`<p class="muted">${t("comments_loading")}</p>`;
  else if (st.error) list = html`<p class="error-text">${st.error}</p>`;
  else if (!st.list.length) list = html`<p class="muted">${t("comments_empty")}</p>`;
  else list = st.list.map((c) => commentHtml(c, false));
  const sum = st && st.summary;
  const avg = sum && Number(sum.averageRating) > 0
    ? html`<p class="c-summary">${stars(sum.averageRating)} ${t("c_avg", Number(sum.averageRating).toFixed(1), Number(sum.ratingCount) || 0)}</p>` : "";
  return html`${composerHtml()}${avg}<div class="comment-list">${list}</div>`;
}

export function commentsBody(slug) {
  if (!C.comments[slug]) queueMicrotask(() => loadComments(slug));
  return html`<div id="comments-box" data-slug="${slug}">${inner(slug)}</div>`;
}

function redraw(slug) {
  const el = document.getElementById("comments-box");
  if (el && el.dataset.slug === slug) setHtml(el, inner(slug));
}

// Loads a play's comments once (again when forced); a 404 is an empty list.
async function loadComments(slug, force) {
  if (!C.comments[slug]) patch(C.comments, { [slug]: { list: null, summary: null, loading: false, error: "" } });
  const st = C.comments[slug];
  if (st.loading || (st.list && !force)) return;
  patch(st, { loading: true });
  redraw(slug);
  try {
    const r = await cm("GET", `/api/plays/${slug}/comments`, undefined, "sort=default");
    patch(st, {
      list: Array.isArray(r && r.comments) ? r.comments : [],
      summary: r && r.summary && typeof r.summary === "object" ? r.summary : null,
      error: "",
    });
  } catch (e) {
    if (e.status === 404) patch(st, { list: [], error: "" });
    else patch(st, { error: failText(e) });
  }
  patch(st, { loading: false });
  redraw(slug);
  const p = S.bySlug.get(slug);
  if (p) redrawEngagement(p);
}

async function send() {
  const slug = S.detail.slug;
  const k = C.composer;
  if (!slug || k.busy || !requireLogin()) return;
  const box = document.getElementById("c-body");
  if (box) patch(k, { body: box.value });
  const body = k.body.trim();
  if (!body) { toast(t("c_need_body"), true); return; }
  let payload;
  if (k.replyTo) payload = { body, kind: "suggestion", parentCommentId: Number(k.replyTo.id) };
  else if (k.kind === "review") {
    if (!(k.rating >= 1 && k.rating <= 5)) { toast(t("c_need_rating"), true); return; }
    payload = { body, kind: "review", rating: k.rating };
  } else payload = { body, kind: "suggestion" };
  patch(k, { busy: true });
  redraw(slug);
  try {
    const r = await cm("POST", `/api/plays/${slug}/comments`, payload);
    toast(t(r && r.comment && r.comment.status === "pending" ? "c_pending_note" : "c_posted"));
    patch(C, { composer: newComposer(k.kind) });
    await loadComments(slug, true);
  } catch (e) {
    patch(k, { busy: false });
    toast(failText(e), true);
    redraw(slug);
  }
}

function findComment(slug, id) {
  const st = C.comments[slug];
  const all = st && st.list ? st.list.flatMap((c) => [c, ...(Array.isArray(c.replies) ? c.replies : [])]) : [];
  return all.find((x) => String(x.id) === id);
}

// Comments with a like or deletion under way; local to those buttons.
const commentBusy = new Set();

export const actions = {
  "comment-kind": (el) => { patch(C.composer, { kind: el.dataset.kind }); redraw(S.detail.slug); },
  "comment-rate": (el) => { patch(C.composer, { rating: Number(el.dataset.rate) || 0 }); redraw(S.detail.slug); },
  "comment-reply": (el) => {
    if (!requireLogin()) return;
    const st = C.comments[S.detail.slug];
    const c = st && st.list && st.list.find((x) => String(x.id) === el.dataset.id);
    if (!c) return;
    patch(C.composer, { replyTo: { id: String(c.id), name: c.authorName || "—" } });
    redraw(S.detail.slug);
    const box = document.getElementById("c-body");
    if (box) box.focus();
  },
  "comment-cancel-reply": () => { patch(C.composer, { replyTo: null }); redraw(S.detail.slug); },
  "comment-send": () => send(),
  "comment-like": async (el) => {
    const slug = S.detail.slug;
    const id = el.dataset.id;
    if (!validId(id) || commentBusy.has(id)) return;
    const c = findComment(slug, id);
    if (!c) return;
    commentBusy.add(id);
    const want = !c.liked;
    try {
      const r = await cm(want ? "PUT" : "DELETE", `/api/plays/${slug}/comments/${id}/like`);
      patch(c, {
        liked: r && typeof r.liked === "boolean" ? r.liked : want,
        likes: r && Number.isFinite(r.likes) ? r.likes : Math.max(0, (Number(c.likes) || 0) + (want ? 1 : -1)),
      });
    } catch (e) {
      toast(failText(e), true);
    }
    commentBusy.delete(id);
    redraw(slug);
  },
  "comment-delete-cancel": () => { patch(C, { confirmComment: "" }); redraw(S.detail.slug); },
  "comment-delete": async (el) => {
    const slug = S.detail.slug;
    const id = el.dataset.id;
    if (!validId(id)) return;
    if (el.dataset.confirmed !== "1") { patch(C, { confirmComment: id }); redraw(slug); return; }
    if (commentBusy.has(id)) return;
    commentBusy.add(id);
    patch(C, { confirmComment: "" });
    try {
      await cm("DELETE", `/api/plays/${slug}/comments/${id}`);
      toast(t("c_deleted"));
      await loadComments(slug, true);
    } catch (e) {
      toast(failText(e), true);
    }
    commentBusy.delete(id);
  },
};

export const fields = { input: { "c-body": (el) => patch(C.composer, { body: el.value }) } };
