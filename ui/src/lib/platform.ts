// Texts that depend on how the virtual cable comes to exist. On Windows it is
// a driver: an installer behind an elevation prompt, then a reboot. On Linux
// the host creates it in the running sound server at once, so the list of
// devices can be read again as soon as the install has returned.

export interface CableTexts {
  setupText: string;
  installedStatus: string;
  refreshAfterInstall: boolean;
  /** Once the host reports that the install it launched went through. */
  finishedStatus: string;
}

const WINDOWS: CableTexts = {
  setupText:
    'quorvel needs a free virtual audio device. Install it in one click — approve the prompt, click “Install Driver” in the installer, then reboot.',
  installedStatus: 'Approve the prompt, click “Install Driver”, then reboot and press “Recheck”.',
  refreshAfterInstall: false,
  finishedStatus: 'The virtual microphone’s installer finished — reboot, then press “Recheck” if “CABLE Input” is not listed yet.',
};

const LINUX: CableTexts = {
  setupText:
    'quorvel needs a free virtual audio device. Install it in one click — it is created in your sound server at once, with no driver and no restart.',
  installedStatus: 'Virtual microphone installed — choose “CABLE Output” as your microphone.',
  refreshAfterInstall: true,
  finishedStatus: 'Virtual microphone installed — choose “CABLE Output” as your microphone.',
};

export function cableTexts(userAgent: string = navigator.userAgent): CableTexts {
  return userAgent.includes('Linux') && !userAgent.includes('Windows') ? LINUX : WINDOWS;
}
