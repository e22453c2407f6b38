// The task workspace as the shell and the tests see it: the store (state,
// merging, commands) and the views drawn from it.
export * from './task_store';
export { bindConnectOverlay, pollChromeSetup, renderConnectOverlay, syncChromeSetupPolling } from './connect_guide';
export { sourceIcon, sourceLabel } from './conversation';
export { bindHeader, renderAccountConfig } from './model_picker';
export {
  afterDraw,
  bind,
  bindOverlays,
  bindSidebar,
  bindWorkspace,
  drawWorkspace,
  newTaskComposerModel,
  renderSidebar,
  renderWorkspace,
  renderWorkspaceOverlays,
  replyComposerModel,
  shownTask,
  sidebarDrawKey,
  workspaceMarkup,
  type WorkspaceMarkup,
} from './workspace';
