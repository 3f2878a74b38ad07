// The development server's stand-in for the service's web application. It signs a
// configured user in at this server, activates the desktop client through its local HTTPS
// API and drives it: choose files, create packages and tasks, list tasks, poll for news.
// The desktop shell calls NorixDrage, changeLang and navPage. Every text from outside goes
// into the page as text, never as markup.
"use strict";

var NORIX_TEXTS = {
  "en": {
    signInTitle: "Sign in", account: "Account", password: "Password", signIn: "Sign in",
    takeOver: "Take over", device: "Device", dropped: "Dropped", tutorial: "Tutorial",
    tutorialText: "Sign in, choose or drop files, then create a package.",
    signOut: "Sign out", files: "Files", chooseFiles: "Choose files",
    chooseFolder: "Choose folder", clear: "Clear", newPackage: "New package",
    project: "Project", title: "Title", notes: "Notes", holdTask: "Do not start",
    createPackage: "Create package", download: "Download", packageId: "Package id",
    createDownload: "Download package", tasks: "Tasks", refresh: "Refresh",
    uploads: "Uploads", downloads: "Downloads", finished: "Finished", events: "Events",
    signingIn: "Signing in...", activating: "Activating the client...",
    otherUser: "Another user is active with transfers in progress: ",
    failed: "Failed with error ", signedOut: "Signed out", notSignedIn: "Not signed in",
    sessionEnded: "The session ended with error ", created: "Created task "
  },
  "zh-cn": {
    signInTitle: "登录", account: "账号", password: "密码", signIn: "登录",
    takeOver: "接管", device: "设备", dropped: "拖入的文件", tutorial: "教程",
    tutorialText: "登录，选择或拖入文件，然后创建包。",
    signOut: "退出登录", files: "文件", chooseFiles: "选择文件",
    chooseFolder: "选择文件夹", clear: "清空", newPackage: "新建包",
    project: "项目", title: "标题", notes: "备注", holdTask: "暂不开始",
    createPackage: "创建包", download: "下载", packageId: "包编号",
    createDownload: "下载包", tasks: "任务", refresh: "刷新",
    uploads: "上传", downloads: "下载", finished: "已完成", events: "事件",
    signingIn: "正在登录...", activating: "正在激活客户端...",
    otherUser: "另一用户正在传输: ", failed: "失败，错误 ",
    signedOut: "已退出", notSignedIn: "未登录",
    sessionEnded: "会话已结束，错误 ", created: "已创建任务 "
  }
};

// What the shell and the page's own controls handed over; tests read it.
var norixDropped = [];
var norixChosen = { files: [], folders: [] };
var norixLanguage = localStorage.getItem("norixLanguage") || "en";

function norixText(key) {
  var table = NORIX_TEXTS[norixLanguage] || NORIX_TEXTS.en;
  return table[key] !== undefined ? table[key] : key;
}

function norixById(id) {
  return document.getElementById(id);
}

function norixStatus(text, isError) {
  var status = norixById("status");
  if (!status) return;
  status.textContent = text;
  status.className = isError ? "error" : "";
}

// One call of the desktop client's local API; resolves to the parsed reply.
function norixLocal(method, route, body, query) {
  var url = NORIX_LOCAL_API + route;
  if (query) url += "?" + new URLSearchParams(query).toString();
  var options = { method: method, headers: {} };
  var key = sessionStorage.getItem("norixActiveKey");
  if (key) options.headers["active-key"] = key;
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  return fetch(url, options).then(function (response) { return response.json(); });
}

// One call of this server's own REST API.
function norixServer(method, route, body) {
  var options = { method: method, headers: { "Content-Type": "application/json" } };
  var token = sessionStorage.getItem("norixToken");
  if (token) options.headers["x-us-token"] = token;
  if (body !== undefined) options.body = JSON.stringify(body);
  return fetch("/norix/api/v1/" + route, options).then(function (response) {
    return response.json();
  });
}

function norixListItem(list, text) {
  var item = document.createElement("li");
  item.textContent = text;
  list.appendChild(item);
}

function norixRenderChosen() {
  var list = norixById("chosen");
  if (!list) return;
  list.textContent = "";
  norixChosen.folders.forEach(function (path) { norixListItem(list, "folder: " + path); });
  norixChosen.files.forEach(function (path) { norixListItem(list, "file: " + path); });
}

// Called by the shell once per item dropped on the page: kind "file" or "folder".
function NorixDrage(kind, path) {
  kind = String(kind);
  path = String(path);
  norixDropped.push({ kind: kind, path: path });
  var list = norixById("dropped");
  if (list) norixListItem(list, kind + ": " + path);
  if (kind === "folder") norixChosen.folders.push(path);
  else norixChosen.files.push(path);
  norixRenderChosen();
}

// Called by the shell when its language changes: "en" or "zh-cn".
function changeLang(code) {
  norixLanguage = NORIX_TEXTS[code] ? code : "en";
  localStorage.setItem("norixLanguage", norixLanguage);
  document.documentElement.lang = norixLanguage;
  var labelled = document.querySelectorAll("[data-text]");
  for (var i = 0; i < labelled.length; ++i) {
    labelled[i].textContent = norixText(labelled[i].getAttribute("data-text"));
  }
}

// Called by the shell's tutorial command.
function navPage() {
  var tutorial = norixById("tutorial");
  if (!tutorial) return;
  tutorial.hidden = false;
  tutorial.scrollIntoView();
}

// --- Sign-in page -------------------------------------------------------------------

function norixActivate(token, isForce) {
  norixStatus(norixText("activating"), false);
  var secure = location.protocol === "https:";
  var body = {
    protocol: secure ? "https" : "http",
    domain: location.hostname,
    port: Number(location.port) || (secure ? 443 : 80),
    token: token,
    isForce: isForce,
    // The client's own browser view identifies itself; any other browser runs the web
    // interface outside the client.
    browserType: navigator.userAgent.indexOf("QtWebEngine") >= 0 ? 10 : 11
  };
  return norixLocal("POST", "active", body).then(function (reply) {
    if (reply.error === 0) {
      sessionStorage.setItem("norixActiveKey", reply.activeKey);
      location.href = "/app/main";
      return;
    }
    if (reply.error === 18) {
      norixStatus(norixText("otherUser") + reply.taskNumber, true);
      norixById("take-over").hidden = false;
      return;
    }
    norixStatus(norixText("failed") + reply.error, true);
  });
}

function norixSignIn(event) {
  event.preventDefault();
  norixById("take-over").hidden = true;
  norixStatus(norixText("signingIn"), false);
  norixServer("POST", "login", {
    account: norixById("account").value,
    password: norixById("password").value
  }).then(function (reply) {
    if (reply.errno !== 0) {
      norixStatus(norixText("failed") + reply.errno, true);
      return;
    }
    sessionStorage.setItem("norixToken", reply.token);
    sessionStorage.setItem("norixAccount", norixById("account").value);
    return norixActivate(reply.token, 0);
  }).catch(function (error) { norixStatus(String(error), true); });
}

function norixStartLoginPage() {
  var device = new URLSearchParams(location.search).get("uuid") || "";
  sessionStorage.setItem("norixDevice", device);
  norixById("device").textContent = device;
  norixById("login-form").addEventListener("submit", norixSignIn);
  norixById("take-over").addEventListener("click", function () {
    norixActivate(sessionStorage.getItem("norixToken") || "", 1).catch(function (error) {
      norixStatus(String(error), true);
    });
  });
}

// --- Main page ----------------------------------------------------------------------

var norixPollTimer = null;
var NORIX_POLL_MS = 2000;

function norixShowReply(reply, what) {
  if (reply.error !== 0) norixStatus(norixText("failed") + reply.error + " (" + what + ")", true);
  else norixStatus(what, false);
}

function norixTaskRow(table, task, direction) {
  var row = document.createElement("tr");
  [task.taskId, task.taskName, task.taskState, task.transfer ? task.transfer.percent : ""]
    .forEach(function (value) {
      var cell = document.createElement("td");
      cell.textContent = String(value);
      row.appendChild(cell);
    });
  ["start-task", "stop-task"].forEach(function (route) {
    if (!direction) return;
    var cell = document.createElement("td");
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = route === "start-task" ? "start" : "stop";
    button.addEventListener("click", function () {
      norixLocal("POST", route, { taskType: direction, taskId: task.taskId }).then(function (r) {
        norixShowReply(r, route);
        norixRefreshTasks();
      });
    });
    cell.appendChild(button);
    row.appendChild(cell);
  });
  table.appendChild(row);
}

function norixFillTasks(tableId, query, direction) {
  return norixLocal("GET", "task-list", undefined, query).then(function (reply) {
    var table = norixById(tableId);
    table.textContent = "";
    table.setAttribute("data-total", String(reply.totalNum));
    (reply.tasks || []).forEach(function (task) { norixTaskRow(table, task, direction); });
  });
}

function norixRefreshTasks() {
  return Promise.all([
    norixFillTasks("upload-tasks", { taskType: "upload", taskFinish: 0 }, "upload"),
    norixFillTasks("download-tasks", { taskType: "download", taskFinish: 0 }, "download"),
    norixFillTasks("finished-tasks", { taskFinish: 1 }, "")
  ]);
}

function norixLogEvent(text) {
  var log = norixById("event-log");
  norixListItem(log, text);
  while (log.children.length > 200) log.removeChild(log.firstChild);
}

// The keepalive poll: news from the client, and the session kept alive.
function norixPoll() {
  norixLocal("POST", "keepalive", {}).then(function (reply) {
    if (reply.error !== 0) {
      norixPollTimer = null;
      norixStatus(norixText("sessionEnded") + reply.error, true);
      return;
    }
    reply.pkgEvents.forEach(function (event) {
      norixLogEvent("package " + event.packageId + " event " + event.event + " error " + event.error);
    });
    reply.taskEvents.forEach(function (event) {
      norixLogEvent("task " + event.taskId + " event " + event.event + " error " + event.error);
    });
    if (reply.taskEvents.length > 0) norixRefreshTasks();
    norixPollTimer = setTimeout(norixPoll, NORIX_POLL_MS);
  }).catch(function (error) {
    norixStatus(String(error), true);
    norixPollTimer = setTimeout(norixPoll, NORIX_POLL_MS);
  });
}

function norixChooseFiles() {
  norixLocal("GET", "choose-files").then(function (reply) {
    norixShowReply(reply, "choose-files");
    (reply.selectedFiles || []).forEach(function (path) { norixChosen.files.push(path); });
    norixRenderChosen();
  });
}

function norixChooseFolder() {
  norixLocal("GET", "choose-folder").then(function (reply) {
    norixShowReply(reply, "choose-folder");
    if (reply.selectedFolder) norixChosen.folders.push(reply.selectedFolder);
    norixRenderChosen();
  });
}

function norixCreatePackage() {
  var body = {
    projectId: norixById("project-id").value,
    title: norixById("title").value,
    notes: norixById("notes").value,
    receiverIds: [],
    fileNames: norixChosen.files,
    folderNames: norixChosen.folders
  };
  if (norixById("hold-task").checked) body["new-task"] = 1;
  norixLocal("POST", "package", body).then(function (reply) {
    norixShowReply(reply, norixText("created") + (reply.taskId || ""));
    if (reply.error === 0) {
      norixChosen = { files: [], folders: [] };
      norixRenderChosen();
    }
    norixRefreshTasks();
  });
}

function norixCreateDownload() {
  var body = { taskType: "download", pkgId: norixById("download-package").value, start: 1 };
  norixLocal("POST", "task", body).then(function (reply) {
    norixShowReply(reply, norixText("created") + (reply.taskId || ""));
    norixRefreshTasks();
  });
}

function norixSignOut() {
  if (norixPollTimer) clearTimeout(norixPollTimer);
  norixPollTimer = null;
  norixLocal("POST", "close-active", {}).then(function (reply) {
    norixShowReply(reply, norixText("signedOut"));
    sessionStorage.removeItem("norixActiveKey");
  });
}

function norixStartMainPage() {
  if (!sessionStorage.getItem("norixActiveKey")) {
    norixStatus(norixText("notSignedIn"), true);
    return;
  }
  norixById("user").textContent = sessionStorage.getItem("norixAccount") || "";
  norixById("sign-out").addEventListener("click", norixSignOut);
  norixById("choose-files").addEventListener("click", norixChooseFiles);
  norixById("choose-folder").addEventListener("click", norixChooseFolder);
  norixById("clear-files").addEventListener("click", function () {
    norixChosen = { files: [], folders: [] };
    norixRenderChosen();
  });
  norixById("create-package").addEventListener("click", norixCreatePackage);
  norixById("create-download").addEventListener("click", norixCreateDownload);
  norixById("refresh-tasks").addEventListener("click", norixRefreshTasks);
  norixRefreshTasks();
  norixPoll();
}

// Dropped files reach the page through NorixDrage; the browser must not open them itself.
document.addEventListener("dragover", function (event) { event.preventDefault(); });
document.addEventListener("drop", function (event) { event.preventDefault(); });

document.addEventListener("DOMContentLoaded", function () {
  changeLang(norixLanguage);
  var page = document.body.getAttribute("data-page");
  if (page === "login") norixStartLoginPage();
  else if (page === "main") norixStartMainPage();
});
